#include "xStandinAnswers.h"

#include <charconv>
#include <nlohmann/json.hpp>

std::string problem(int status, std::string_view title, std::string_view detail) {
  return nlohmann::ordered_json{
      {"title", title}, {"detail", detail}, {"type", "about:blank"}, {"status", status}}
      .dump();
}

std::string queryValue(const OAuthPairs& query, std::string_view name) {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return {};
}

std::uint64_t decimalNumber(std::string_view digits) {
  std::uint64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

OAuthCheck checkXAuthorization(const RecordedRequest& request, const FakeTokenEndpoint& tokens,
                               bool refuseOAuth1, const std::string& baseUrl,
                               const TwitterKeys& keys) {
  std::string authorization = request.header("Authorization");
  if (authorization.starts_with("Bearer ")) {
    if (tokens.acceptsAccessToken(authorization.substr(7))) return {true, {}};
    return {false, "a Bearer token that is not the live access token"};
  }
  if (refuseOAuth1) return {false, "OAuth 1.0a is refused"};
  return checkOAuth(request, baseUrl, keys);
}

TwitterRequest tokenRequestRecord(const RecordedRequest& request) {
  // Built member by member: GCC 12 at -O3 takes a braced temporary's empty
  // string for an uninitialised one.
  TwitterRequest recorded;
  recorded.request = request;
  recorded.oauth.passed = true;
  recorded.userAgent = request.header("User-Agent");
  return recorded;
}
