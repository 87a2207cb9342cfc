// The Twitter client: the OAuth credentials, the REST and user-stream base
// addresses, and the two ways of sending through the shared HTTP transport,
// each on a freshly signed copy of the caller's request. A TwitterClient is
// immutable once built and may be read from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/httpClient.h"
#include "twitter_api/oauthSigner.h"

inline constexpr std::string_view kDefaultApiEndpoint = "https://api.twitter.com/";
inline constexpr std::string_view kDefaultStreamEndpoint = "https://userstream.twitter.com/";

struct TwitterClient {
  OAuthCredentials credentials;
  std::string restBase;    // REST endpoint + "1.1/"
  std::string streamBase;  // user-stream endpoint + "1.1/"
  // REST endpoint + "2/", for the API v2 intake.
  std::string apiV2Base{};
};

// The base address for an endpoint setting: the default when empty, a "/"
// added when missing, then the version path.
std::string twitterBaseAddress(std::string_view endpoint, std::string_view defaultEndpoint,
                               std::string_view versionPath = "1.1/");

// Signs and sends `request`, reading the whole answer; a redirect answer is
// final. A request that cannot be signed is not sent and comes back as a
// transport failure. The body of an answer other than 2xx, and the address a
// redirect names, come back with the Authorization value it was sent and
// every known secret masked (platform/secretMask.h).
HttpResult sendSigned(const TwitterClient& client, const HttpRequest& request);

// Signs `request` afresh and streams its answer through `transfer`.
StreamOutcome streamSigned(const TwitterClient& client, const HttpRequest& request,
                           StreamTransfer& transfer, const StreamTransfer::ChunkReader& reader,
                           std::chrono::milliseconds stallLimit);
