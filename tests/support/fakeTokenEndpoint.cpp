#include "fakeTokenEndpoint.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/base64.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kAuthorizePrefix = "https://x.com/i/oauth2/authorize?";
constexpr const char* kIntakeScopes[] = {"dm.read",    "dm.write",    "tweet.read",
                                         "users.read", "media.write", "offline.access"};

std::string field(const OAuthPairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return {};
}

bool hasField(const OAuthPairs& pairs, std::string_view name) {
  return std::any_of(pairs.begin(), pairs.end(),
                     [&](const auto& pair) { return pair.first == name; });
}

std::string randomText(std::string_view prefix, int serial) {
  unsigned char bytes[12];
  RAND_bytes(bytes, sizeof bytes);
  return std::string(prefix) + std::to_string(serial) + "-" +
         lowerHex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string base64UrlOfSha256(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64Url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

FakeTokenEndpoint::FakeTokenEndpoint(OAuth2App app, TwitterKeys oauth1)
    : app_(std::move(app)), oauth1_(std::move(oauth1)) {}

ScriptedAnswer FakeTokenEndpoint::grant() {
  ++serial_;
  liveAccess_ = randomText("access-", serial_);
  liveRefresh_ = withoutRefreshTokens_ ? std::string() : randomText("refresh-", serial_);
  issued_.push_back(liveAccess_);
  accessExpiresAt_ = std::chrono::system_clock::now() + lifetime_;
  granted_.notify_all();
  Json answer{{"token_type", "bearer"},
              {"expires_in", lifetime_.count()},
              {"access_token", liveAccess_},
              {"scope", "dm.read dm.write tweet.read users.read media.write offline.access"}};
  if (!withoutRefreshTokens_) {
    issued_.push_back(liveRefresh_);
    answer["refresh_token"] = liveRefresh_;
  }
  return answerWith(200, answer.dump());
}

ScriptedAnswer FakeTokenEndpoint::refuse(std::string_view error, std::string fault) {
  if (!fault.empty()) faults_.push_back(std::move(fault));
  int status = error == "invalid_client" ? 401 : 400;
  return answerWith(status, Json{{"error", error}, {"error_description", "refused"}}.dump());
}

std::string FakeTokenEndpoint::clientProblem(const RecordedRequest& request,
                                             const OAuthPairs& form) const {
  std::string authorization = request.header("Authorization");
  if (app_.clientSecret.empty()) {
    if (!authorization.empty()) return "a public client sent an Authorization header";
    if (field(form, "client_id") != app_.clientId) return "the form names another client_id";
    return {};
  }
  if (!authorization.starts_with("Basic ")) return "a confidential client without Basic";
  if (base64Decode(authorization.substr(6)) != app_.clientId + ":" + app_.clientSecret) {
    return "Basic credentials that are not the app's";
  }
  return {};
}

ScriptedAnswer FakeTokenEndpoint::answer(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  if (request.method != "POST") return refuse("invalid_request", "token request not a POST");
  if (request.header("Content-Type") != "application/x-www-form-urlencoded") {
    return refuse("invalid_request", "token request not form-encoded");
  }
  OAuthPairs form = formPairs(request.body);
  if (std::string problem = clientProblem(request, form); !problem.empty()) {
    return refuse("invalid_client", problem);
  }
  if (!script_.empty()) {
    ScriptedAnswer scripted = std::move(script_.front());
    script_.pop_front();
    return scripted;
  }
  std::string grantType = field(form, "grant_type");
  if (grantType == "urn:ietf:params:oauth:grant-type:token-exchange") return exchange(form);
  if (grantType == "authorization_code") return codeGrant(form);
  if (grantType == "refresh_token") return refresh(form);
  return refuse("unsupported_grant_type", "grant_type \"" + grantType + "\"");
}

ScriptedAnswer FakeTokenEndpoint::exchange(const OAuthPairs& form) {
  if (field(form, "subject_token_type") != "urn:x:params:oauth:token-type:oauth1_token" ||
      !hasField(form, "oauth_token_secret") || !hasField(form, "subject_token")) {
    return refuse("invalid_request", "an exchange without its parameters");
  }
  if (field(form, "subject_token") != oauth1_.accessToken ||
      field(form, "oauth_token_secret") != oauth1_.accessTokenSecret) {
    return refuse("invalid_grant", "an exchange of another OAuth 1.0a token");
  }
  if (refuseExchanges_) return refuse("invalid_grant");
  ++exchanges_;
  return grant();
}

ScriptedAnswer FakeTokenEndpoint::codeGrant(const OAuthPairs& form) {
  std::string code = field(form, "code");
  auto issued = std::find_if(codes_.begin(), codes_.end(),
                             [&](const IssuedCode& entry) { return entry.code == code; });
  if (issued == codes_.end() || issued->used) return refuse("invalid_grant", "an unknown code");
  issued->used = true;
  if (std::chrono::steady_clock::now() - issued->issuedAt > codeLifetime_) {
    return refuse("invalid_grant");
  }
  if (field(form, "redirect_uri") != issued->redirectUri) {
    return refuse("invalid_grant", "a redirect_uri that differs from the authorization's");
  }
  if (base64UrlOfSha256(field(form, "code_verifier")) != issued->challenge) {
    return refuse("invalid_grant", "a code_verifier that does not match the challenge");
  }
  ++codeExchanges_;
  return grant();
}

ScriptedAnswer FakeTokenEndpoint::refresh(const OAuthPairs& form) {
  std::string token = field(form, "refresh_token");
  if (token.empty()) return refuse("invalid_request", "a refresh without its token");
  if (std::find(usedRefresh_.begin(), usedRefresh_.end(), token) != usedRefresh_.end()) {
    ++reused_;
    return refuse("invalid_grant");
  }
  if (token != liveRefresh_) return refuse("invalid_grant");
  usedRefresh_.push_back(token);
  ++refreshes_;
  return grant();
}

bool FakeTokenEndpoint::acceptsAccessToken(std::string_view token) const {
  std::lock_guard lock(mutex_);
  return !liveAccess_.empty() && token == liveAccess_ &&
         std::chrono::system_clock::now() < accessExpiresAt_;
}

std::optional<std::string> FakeTokenEndpoint::authorize(std::string_view address,
                                                        std::string& problem) {
  if (!address.starts_with(kAuthorizePrefix)) {
    problem = "not X's authorization address";
    return std::nullopt;
  }
  OAuthPairs query = formPairs(address.substr(kAuthorizePrefix.size()));
  std::istringstream scopes(field(query, "scope"));
  std::vector<std::string> granted;
  for (std::string scope; scopes >> scope;) granted.push_back(scope);
  for (const char* wanted : kIntakeScopes) {
    if (std::find(granted.begin(), granted.end(), wanted) == granted.end()) {
      problem = std::string("the scope lacks ") + wanted;
      return std::nullopt;
    }
  }
  if (field(query, "response_type") != "code" || field(query, "client_id") != app_.clientId ||
      field(query, "redirect_uri") != app_.redirectUri ||
      field(query, "code_challenge_method") != "S256" || field(query, "state").empty() ||
      field(query, "code_challenge").size() != 43) {
    problem = "an authorization address without the app's parameters";
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  std::string code = randomText("code-", static_cast<int>(codes_.size()) + 1);
  issued_.push_back(code);
  codes_.push_back(
      {code, app_.redirectUri, field(query, "code_challenge"), std::chrono::steady_clock::now()});
  return app_.redirectUri + "?state=" + oauthEncode(field(query, "state")) + "&code=" + code;
}

void FakeTokenEndpoint::setLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  lifetime_ = lifetime;
}

void FakeTokenEndpoint::setCodeLifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(mutex_);
  codeLifetime_ = lifetime;
}

void FakeTokenEndpoint::refuseExchanges() {
  std::lock_guard lock(mutex_);
  refuseExchanges_ = true;
}

void FakeTokenEndpoint::grantWithoutRefreshTokens() {
  std::lock_guard lock(mutex_);
  withoutRefreshTokens_ = true;
}

void FakeTokenEndpoint::expireAccessToken() {
  std::lock_guard lock(mutex_);
  accessExpiresAt_ = std::chrono::system_clock::now();
}

void FakeTokenEndpoint::queueAnswers(std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(mutex_);
  for (ScriptedAnswer& answer : answers) script_.push_back(std::move(answer));
}

int FakeTokenEndpoint::exchanges() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}
int FakeTokenEndpoint::refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}
bool FakeTokenEndpoint::waitForExchanges(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return granted_.wait_for(lock, timeout, [&] { return exchanges_ >= count; });
}
bool FakeTokenEndpoint::waitForRefreshes(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return granted_.wait_for(lock, timeout, [&] { return refreshes_ >= count; });
}
int FakeTokenEndpoint::codeExchanges() const {
  std::lock_guard lock(mutex_);
  return codeExchanges_;
}
int FakeTokenEndpoint::reusedRefreshTokens() const {
  std::lock_guard lock(mutex_);
  return reused_;
}
std::string FakeTokenEndpoint::liveAccessToken() const {
  std::lock_guard lock(mutex_);
  return liveAccess_;
}
std::string FakeTokenEndpoint::liveRefreshToken() const {
  std::lock_guard lock(mutex_);
  return liveRefresh_;
}
std::vector<std::string> FakeTokenEndpoint::issuedSecrets() const {
  std::lock_guard lock(mutex_);
  return issued_;
}
std::vector<std::string> FakeTokenEndpoint::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}
