#include "twitter_api/oauth2Tokens.h"

#include <curl/curl.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/curlHandles.h"
#include "platform/jsonText.h"
#include "platform/unixTime.h"
#include "twitter_api/errorAnswer.h"
#include "twitter_api/oauthSigner.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kVerifierBytes = 32;
constexpr size_t kStateBytes = 16;

std::optional<std::string> randomBytes(size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    return std::nullopt;
  }
  return bytes;
}

std::string formBody(const FormFields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body.append(oauthPercentEncode(name)).append("=").append(oauthPercentEncode(value));
  }
  return body;
}

// "expires_in" is a number of seconds; a string of digits means the same.
std::optional<std::int64_t> positiveSeconds(const Json& value) {
  std::optional<std::uint64_t> seconds = wholeNumberOf(value, 9);
  if (!seconds || *seconds < 1 ||
      *seconds > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*seconds);
}

// X's "error" code, only when it is a short token of the OAuth error
// alphabet: the log shows it.
std::string errorCode(std::string_view body) {
  std::string code = stringMember(parseJsonText(body), "error");
  bool plain = code.size() <= 64 && std::all_of(code.begin(), code.end(), [](char c) {
                 return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
               });
  return plain ? code : std::string();
}

std::string formDecode(std::string_view text) {
  std::string plus(text);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  int length = 0;
  CurlText decoded(
      curl_easy_unescape(nullptr, plus.data(), static_cast<int>(plus.size()), &length));
  if (decoded == nullptr) throw std::bad_alloc();
  return std::string(decoded.get(), static_cast<size_t>(length));
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kSpace) - start + 1);
}

}  // namespace

std::string basicAuthorization(std::string_view clientId, std::string_view clientSecret) {
  std::string pair(clientId);
  pair.append(":").append(clientSecret);
  return "Basic " + base64Encode(pair);
}

HttpRequest tokenRequest(const OAuth2Client& client, FormFields fields) {
  HttpRequest request{
      "POST", client.tokenEndpoint, {"Content-Type: application/x-www-form-urlencoded"}, {}};
  if (client.clientSecret.empty()) {
    fields.emplace_back("client_id", client.clientId);
  } else {
    request.headers.push_back("Authorization: " +
                              basicAuthorization(client.clientId, client.clientSecret));
  }
  request.body = formBody(fields);
  return request;
}

HttpRequest exchangeRequest(const OAuth2Client& client, std::string_view oauth1Token,
                            std::string_view oauth1TokenSecret) {
  return tokenRequest(client, {{"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
                               {"subject_token", std::string(oauth1Token)},
                               {"subject_token_type", "urn:x:params:oauth:token-type:oauth1_token"},
                               {"oauth_token_secret", std::string(oauth1TokenSecret)}});
}

HttpRequest codeRequest(const OAuth2Client& client, std::string_view code,
                        std::string_view redirectUri, std::string_view verifier) {
  return tokenRequest(client, {{"grant_type", "authorization_code"},
                               {"code", std::string(code)},
                               {"redirect_uri", std::string(redirectUri)},
                               {"code_verifier", std::string(verifier)}});
}

HttpRequest refreshRequest(const OAuth2Client& client, std::string_view refreshToken) {
  return tokenRequest(
      client, {{"grant_type", "refresh_token"}, {"refresh_token", std::string(refreshToken)}});
}

std::optional<OAuth2Tokens> parseTokenGrant(std::string_view body, std::int64_t sentAtUnix) {
  Json answer = parseJsonText(body);
  if (!answer.is_object()) return std::nullopt;
  OAuth2Tokens tokens;
  tokens.accessToken = stringMember(answer, "access_token");
  tokens.refreshToken = stringMember(answer, "refresh_token");
  tokens.scope = stringMember(answer, "scope");
  auto expiresIn = answer.find("expires_in");
  std::optional<std::int64_t> lifetime =
      expiresIn == answer.end() ? std::nullopt : positiveSeconds(*expiresIn);
  if (tokens.accessToken.empty() || !lifetime) return std::nullopt;
  tokens.lifetimeSeconds = *lifetime;
  // Counted from when the request left, so the time on the way only makes
  // the expiry earlier than X's.
  tokens.expiresAt = sentAtUnix + *lifetime;
  return tokens;
}

TokenAnswer readTokenAnswer(const HttpResult& result, std::int64_t sentAtUnix) {
  TokenAnswer answer;
  if (!result.response) {
    answer.failure = result.failure;
    return answer;
  }
  const HttpResponse& response = *result.response;
  if (response.status >= 200 && response.status <= 299) {
    if (std::optional<OAuth2Tokens> tokens = parseTokenGrant(response.body, sentAtUnix)) {
      answer.outcome = TokenOutcome::kGranted;
      answer.tokens = std::move(*tokens);
      return answer;
    }
    answer.failure = "status " + std::to_string(response.status) + ": the answer is no grant";
    return answer;
  }
  answer.error = errorCode(response.body);
  answer.failure = "status " + std::to_string(response.status);
  if (!answer.error.empty()) answer.failure += ": " + answer.error;
  if (response.status == 400 || response.status == 401) answer.outcome = TokenOutcome::kRefused;
  return answer;
}

TokenAnswer requestTokens(const HttpRequest& request) {
  std::int64_t sentAt = unixNow();
  TokenAnswer answer = readTokenAnswer(sendRequest(request), sentAt);
  // A transport failure names the request already.
  if (answer.outcome != TokenOutcome::kGranted && !answer.failure.starts_with("POST ")) {
    answer.failure = "POST " + redactedUrl(request.url) + ": " + answer.failure;
  }
  return answer;
}

std::optional<std::string> freshCodeVerifier() {
  std::optional<std::string> bytes = randomBytes(kVerifierBytes);
  if (!bytes) return std::nullopt;
  return base64Url(*bytes);
}

std::optional<std::string> freshState() {
  std::optional<std::string> bytes = randomBytes(kStateBytes);
  if (!bytes) return std::nullopt;
  return base64Url(*bytes);
}

std::string codeChallenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64Url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string authorizationAddress(std::string_view clientId, std::string_view redirectUri,
                                 std::string_view scopes, std::string_view state,
                                 std::string_view challenge) {
  return std::string(kAuthorizationAddress) + "?" +
         formBody({{"response_type", "code"},
                   {"client_id", std::string(clientId)},
                   {"redirect_uri", std::string(redirectUri)},
                   {"scope", std::string(scopes)},
                   {"state", std::string(state)},
                   {"code_challenge", std::string(challenge)},
                   {"code_challenge_method", "S256"}});
}

std::optional<RedirectAnswer> parseRedirect(std::string_view pasted) {
  UrlHandle url(curl_url());
  if (url == nullptr) return std::nullopt;
  std::string text(trimmed(pasted));
  if (text.empty() || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* rawQuery = nullptr;
  if (curl_url_get(url.get(), CURLUPART_QUERY, &rawQuery, 0) != CURLUE_OK) return std::nullopt;
  CurlText query(rawQuery);
  RedirectAnswer answer;
  std::string_view rest(query.get());
  while (!rest.empty()) {
    size_t end = std::min(rest.find('&'), rest.size());
    std::string_view pair = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    size_t equals = std::min(pair.find('='), pair.size());
    std::string name = formDecode(pair.substr(0, equals));
    std::string value = equals < pair.size() ? formDecode(pair.substr(equals + 1)) : "";
    if (name == "code") answer.code = std::move(value);
    if (name == "state") answer.state = std::move(value);
    if (name == "error") answer.error = std::move(value);
  }
  return answer;
}
