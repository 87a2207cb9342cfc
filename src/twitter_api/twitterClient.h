// The Twitter client: the OAuth credentials, the REST and user-stream base
// addresses, and the two ways of sending through the shared HTTP transport,
// each on a freshly authorized copy of the caller's request: signed with
// OAuth 1.0a, or, for API v2 when the client has a Bearer token source, with
// that user access token. A TwitterClient is immutable once built and may be
// read from any thread; its token source is shared by its copies.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/httpClient.h"
#include "twitter_api/oauthSigner.h"

inline constexpr std::string_view kDefaultApiEndpoint = "https://api.twitter.com/";
inline constexpr std::string_view kDefaultStreamEndpoint = "https://userstream.twitter.com/";

// What sendSigned() needs of an OAuth 2.0 user access token: the one to send
// now, or why there is none. Implementations are thread-safe.
struct BearerToken {
  std::string token;     // a secret; empty when there is none
  std::string failure;   // why not, for now: the request fails as if unsent
  bool refused = false;  // none for good: the request fails unsent
};

class BearerTokenSource {
 public:
  virtual ~BearerTokenSource() = default;
  // The token to send, renewed first when it is about to expire.
  virtual BearerToken current() = 0;
  // X answered 401 to `rejected`: a renewed token to try once more, or none.
  virtual BearerToken renewedAfterRefusal(std::string_view rejected) = 0;
  // True once there is no token for good: every request fails unsent until
  // the owner authorizes again.
  virtual bool hasGivenUp() = 0;
};

struct TwitterClient {
  OAuthCredentials credentials;
  std::string restBase;    // REST endpoint + "1.1/"
  std::string streamBase;  // user-stream endpoint + "1.1/"
  // REST endpoint + "2/", for the API v2 intake.
  std::string apiV2Base{};
  // When set, every request under apiV2Base carries "Authorization: Bearer"
  // from it instead of an OAuth 1.0a signature.
  std::shared_ptr<BearerTokenSource> bearer{};
};

// The base address for an endpoint setting: the default when empty, a "/"
// added when missing, then the version path.
std::string twitterBaseAddress(std::string_view endpoint, std::string_view defaultEndpoint,
                               std::string_view versionPath = "1.1/");

// Signs (or authorizes with the Bearer token) and sends `request`, reading the
// whole answer. A signed request follows no redirect. A request that cannot
// be signed is not sent and comes back as a transport failure. A Bearer
// request answered 401 is sent once more with a renewed token when the source
// has one. The body of an answer other than 2xx, and the address a redirect
// names, come back with the Authorization value it was sent and every known
// secret masked (platform/secretMask.h).
HttpResult sendSigned(const TwitterClient& client, const HttpRequest& request);

// Signs `request` afresh (or authorizes it with the Bearer token, under the
// API v2 base) and streams its answer through `transfer`. The v1.1 user
// stream is always signed with OAuth 1.0a, which is all it knows.
StreamOutcome streamSigned(const TwitterClient& client, const HttpRequest& request,
                           StreamTransfer& transfer, const StreamTransfer::ChunkReader& reader,
                           std::chrono::milliseconds stallLimit);
