// OAuth 1.0 request signing with HMAC-SHA1 (RFC 5849): the signature base
// string, the signature, and the "Authorization" header that carries them.
// Pure functions but for the nonce and the clock; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/httpClient.h"

struct OAuthCredentials {
  std::string consumerKey;
  std::string consumerSecret;  // a secret
  std::string token;
  std::string tokenSecret;  // a secret
};

using OAuthParams = std::vector<std::pair<std::string, std::string>>;

// Percent-encoding with the RFC 3986 unreserved set and upper-case hex digits.
std::string oauthPercentEncode(std::string_view text);

// The signature base string of a request to `url` whose query parameters are
// signed together with `extraParams` (the protocol parameters, and any form
// parameters). Returns nullopt when `url` cannot be parsed.
std::optional<std::string> signatureBaseString(std::string_view method, std::string_view url,
                                               const OAuthParams& extraParams);

// Base64 of HMAC-SHA1 over `baseString`, keyed with the encoded secrets.
std::string hmacSha1Signature(std::string_view baseString, std::string_view consumerSecret,
                              std::string_view tokenSecret);

// 32 bytes from the cryptographic random source in standard Base64 with
// padding; nullopt if the source fails.
std::optional<std::string> freshNonce();

// The "Authorization" header value ("OAuth " and the seven parameters) for
// the given nonce and time stamp; nullopt when `url` cannot be parsed.
std::optional<std::string> authorizationHeader(const OAuthCredentials& credentials,
                                               std::string_view method, std::string_view url,
                                               std::string_view nonce, std::string_view timestamp);

// A copy of `request` with an "Authorization" header signed now with a fresh
// nonce; nullopt when it cannot be signed (then it must not be sent).
std::optional<HttpRequest> signedCopy(const OAuthCredentials& credentials,
                                      const HttpRequest& request);
