// X's OAuth 2.0 user tokens: the token endpoint's three requests (the
// exchange of an OAuth 1.0a token, the authorization code with its PKCE
// verifier, the refresh) and their answers, the authorization address and the
// redirect it leads back to. Pure functions but for the random source and
// requestTokens(), which sends; safe from any thread. docs/oauth2.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/httpClient.h"

inline constexpr std::string_view kAuthorizationAddress = "https://x.com/i/oauth2/authorize";
// What the intakes need: media.write to download X Chat files (X asks it
// for reading them too); offline.access brings the refresh token.
inline constexpr std::string_view kIntakeScopes =
    "dm.read dm.write tweet.read users.read media.write offline.access";

// The app's OAuth 2.0 client: a confidential one has a secret and
// authenticates with HTTP Basic, a public one names itself in the form.
struct OAuth2Client {
  std::string clientId;
  std::string clientSecret;   // a secret; empty for a public client
  std::string tokenEndpoint;  // "https://api.x.com/2/oauth2/token"
};

struct OAuth2Tokens {
  std::string accessToken;           // a secret
  std::string refreshToken;          // a secret; single-use
  std::int64_t expiresAt = 0;        // Unix seconds, rounded down
  std::int64_t lifetimeSeconds = 0;  // "expires_in" as granted
  std::string scope;                 // space-separated
};

enum class TokenOutcome {
  kGranted,
  kRefused,  // 400 or 401: the grant or the client was not accepted
  kFailed,   // no answer, 429, 5xx, another status, or an answer that is no grant
};

struct TokenAnswer {
  TokenOutcome outcome = TokenOutcome::kFailed;
  OAuth2Tokens tokens;
  std::string error;    // X's "error" code ("invalid_grant", ...), if it gave one
  std::string failure;  // for a log line; never holds a token
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// "Basic " and the Base64 of "id:secret".
std::string basicAuthorization(std::string_view clientId, std::string_view clientSecret);

// A POST to the token endpoint with `fields` form-encoded, authenticated as
// `client` is (Basic, or "client_id" in the form).
HttpRequest tokenRequest(const OAuth2Client& client, FormFields fields);
HttpRequest exchangeRequest(const OAuth2Client& client, std::string_view oauth1Token,
                            std::string_view oauth1TokenSecret);
HttpRequest codeRequest(const OAuth2Client& client, std::string_view code,
                        std::string_view redirectUri, std::string_view verifier);
HttpRequest refreshRequest(const OAuth2Client& client, std::string_view refreshToken);

// The tokens of a grant in `body`, their expiry counted from `sentAtUnix`;
// nullopt unless it is a JSON object with a non-empty "access_token" and a
// positive "expires_in".
std::optional<OAuth2Tokens> parseTokenGrant(std::string_view body, std::int64_t sentAtUnix);

// Classifies the token endpoint's answer to a request sent at `sentAtUnix`.
TokenAnswer readTokenAnswer(const HttpResult& result, std::int64_t sentAtUnix);

// Sends `request` and reads its answer.
TokenAnswer requestTokens(const HttpRequest& request);

// A fresh PKCE code verifier (32 random bytes, 43 characters) or a fresh
// `state` (16 random bytes); nullopt if the random source fails.
std::optional<std::string> freshCodeVerifier();
std::optional<std::string> freshState();

// The S256 code challenge of `verifier` (RFC 7636 section 4.2).
std::string codeChallenge(std::string_view verifier);

// The address the owner opens to authorize the app.
std::string authorizationAddress(std::string_view clientId, std::string_view redirectUri,
                                 std::string_view scopes, std::string_view state,
                                 std::string_view challenge);

// What the redirect address carries back: a code, or X's error, and the state.
struct RedirectAnswer {
  std::string code;  // a secret, valid for 30 seconds
  std::string state;
  std::string error;  // "access_denied", ...
};

// Reads the pasted redirect address; nullopt when it is no address with a
// query. Surrounding white space is ignored.
std::optional<RedirectAnswer> parseRedirect(std::string_view pasted);
