// What the two stand-ins of X's API v2 (fakeXApi, fakeXChatApi) share: X's
// problem answers, query and number reading, the check of a request's
// authorization (a live Bearer token or an OAuth 1.0a signature) and the
// record of a token request. Free functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fakeHttpServer.h"
#include "fakeTokenEndpoint.h"
#include "fakeTwitter.h"
#include "oauthCheck.h"

// An application/problem+json body as X writes it.
std::string problem(int status, std::string_view title, std::string_view detail);

// The value of `name` in `query`; empty when it is missing.
std::string queryValue(const OAuthPairs& query, std::string_view name);

// The decimal `digits`; 0 when they are none.
std::uint64_t decimalNumber(std::string_view digits);

// A live Bearer token of `tokens`, or else, unless `refuseOAuth1`, a valid
// OAuth 1.0a signature for `keys` at `baseUrl`.
OAuthCheck checkXAuthorization(const RecordedRequest& request, const FakeTokenEndpoint& tokens,
                               bool refuseOAuth1, const std::string& baseUrl,
                               const TwitterKeys& keys);

// A request to the token endpoint as the stand-ins record it: it carries no
// signature to check, the endpoint checks its own credentials.
TwitterRequest tokenRequestRecord(const RecordedRequest& request);
