// What the oauth2Tokens fuzz target holds the readers of the token endpoint's
// answers, of xTokens.json and of the pasted redirect address to, shared with
// the test that replays saved inputs. Returns the first broken rule, or "".
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "twitter_api/oauth2Tokens.h"
#include "xTokens.h"

namespace fuzzing {

inline bool sameTokens(const OAuth2Tokens& a, const OAuth2Tokens& b) {
  return a.accessToken == b.accessToken && a.refreshToken == b.refreshToken &&
         a.expiresAt == b.expiresAt && a.lifetimeSeconds == b.lifetimeSeconds && a.scope == b.scope;
}

inline std::string oauth2TokensFault(std::string_view input) {
  constexpr std::int64_t kSentAt = 1766300000;
  if (std::optional<OAuth2Tokens> grant = parseTokenGrant(input, kSentAt)) {
    if (grant->accessToken.empty()) return "a grant without an access token";
    if (grant->lifetimeSeconds < 1) return "a grant without a lifetime";
    if (grant->expiresAt != kSentAt + grant->lifetimeSeconds) return "an expiry not from the send";
    std::optional<OAuth2Tokens> saved = xTokensInFile(xTokensFileText(*grant));
    if (!saved || !sameTokens(*saved, *grant)) return "a grant that does not survive its file";
  }
  if (std::optional<OAuth2Tokens> file = xTokensInFile(input)) {
    std::optional<OAuth2Tokens> again = xTokensInFile(xTokensFileText(*file));
    if (!again || !sameTokens(*again, *file)) return "xTokens.json does not survive a rewrite";
  }
  // The log line of a refusal names X's error code at most, never the body.
  TokenAnswer refused =
      readTokenAnswer(HttpResult{HttpResponse{400, std::string(input), {}, {}}, {}, false}, 0);
  if (refused.outcome != TokenOutcome::kRefused) return "a 400 that is not a refusal";
  if (refused.failure.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_: ") !=
      std::string::npos) {
    return "a refusal's log line quotes the answer";
  }
  (void)parseRedirect(input);
  return "";
}

}  // namespace fuzzing
