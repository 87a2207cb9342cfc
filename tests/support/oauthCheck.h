// The stand-in Twitter's own check of an OAuth 1.0 HMAC-SHA1 "Authorization"
// header (RFC 5849), written apart from the relay's signer so that one cannot
// vouch for the other. Pure functions but for the clock; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakeHttpServer.h"

// The four credentials, named as in twitterConfig.json; all made up.
struct TwitterKeys {
  std::string consumerKey = "made-up-consumer-key";
  std::string consumerSecret = "made-up-consumer-secret";
  std::string accessToken = "12345-made-up-access-token";
  std::string accessTokenSecret = "made-up-access-token-secret";
};

struct OAuthCheck {
  bool passed = false;
  std::string problem;  // why it did not pass; empty when it did
};

using OAuthPairs = std::vector<std::pair<std::string, std::string>>;

// Percent-encoding of everything but the RFC 3986 unreserved characters, and
// its inverse.
std::string oauthEncode(std::string_view text);
std::string oauthDecode(std::string_view text);

// The decoded name/value pairs of a query or form body ("+" is a space).
OAuthPairs formPairs(std::string_view text);

// The signature base string (RFC 5849 section 3.4.1) for decoded parameters.
std::string oauthBaseString(std::string_view method, std::string_view baseUri,
                            const OAuthPairs& parameters);

// Base64 of HMAC-SHA1 of `text` under `key`.
std::string hmacSha1Base64(std::string_view key, std::string_view text);

// The HMAC-SHA1 signature of `baseString` with the key made of both secrets.
std::string oauthSignature(std::string_view baseString, std::string_view consumerSecret,
                           std::string_view tokenSecret);

// Checks `request` as a server at `origin` ("http://127.0.0.1:PORT") saw it:
// "OAuth " and exactly the seven protocol parameters, each name="value" with
// the value percent-encoded, sorted by name and joined by ", "; the expected
// consumer key and token; a nonce of 32 random bytes in Base64; a time stamp
// within five minutes of `now`; and the signature over the method, the
// address, the query (and form body) and the other protocol parameters.
OAuthCheck checkOAuth(const RecordedRequest& request, std::string_view origin,
                      const TwitterKeys& keys,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
