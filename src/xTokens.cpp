#include "xTokens.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/console.h"
#include "platform/jsonText.h"
#include "platform/logLine.h"
#include "platform/stateFile.h"
#include "platform/textFields.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kLongestMargin = 3min;
constexpr std::chrono::seconds kLongestRetry = 5min;

const std::string kRepairAdvice =
    "repair or remove it (without it the OAuth 1.0a token is exchanged again, or "
    "`wrenrelay-keys authorize` makes a new one)";

const std::string kAuthorizeAdvice =
    "run `wrenrelay-keys authorize` in this directory, then start the relay again";

std::int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isDueForRenewal(const OAuth2Tokens& tokens) {
  return unixMillisNow() + renewalMargin(tokens.lifetimeSeconds).count() >= tokens.expiresAt * 1000;
}

bool hasExpired(const OAuth2Tokens& tokens) { return unixMillisNow() >= tokens.expiresAt * 1000; }

}  // namespace

std::string xTokensFileText(const OAuth2Tokens& tokens) {
  return Json{{"access_token", tokens.accessToken},
              {"refresh_token", tokens.refreshToken},
              {"expires_at", tokens.expiresAt},
              {"expires_in", tokens.lifetimeSeconds},
              {"scope", tokens.scope}}
             .dump(2) +
         "\n";
}

std::optional<OAuth2Tokens> xTokensInFile(std::string_view content) {
  Json file = parseJsonText(content);
  if (!file.is_object()) return std::nullopt;
  auto access = file.find("access_token");
  auto refresh = file.find("refresh_token");
  auto scope = file.find("scope");
  std::optional<std::int64_t> expiresAt = integerMember(file, "expires_at");
  std::optional<std::int64_t> lifetime = integerMember(file, "expires_in");
  if (access == file.end() || !access->is_string() || access->get_ref<const std::string&>().empty())
    return std::nullopt;
  if (refresh == file.end() || !refresh->is_string()) return std::nullopt;
  if (scope != file.end() && !scope->is_string()) return std::nullopt;
  if (!expiresAt || !lifetime || *lifetime < 1) return std::nullopt;
  OAuth2Tokens tokens;
  tokens.accessToken = access->get<std::string>();
  tokens.refreshToken = refresh->get<std::string>();
  tokens.expiresAt = *expiresAt;
  tokens.lifetimeSeconds = *lifetime;
  if (scope != file.end()) tokens.scope = scope->get<std::string>();
  return tokens;
}

std::chrono::milliseconds renewalMargin(std::int64_t lifetimeSeconds) {
  return std::min(std::chrono::milliseconds(lifetimeSeconds * 100), kLongestMargin);
}

OAuth2Client oauth2ClientFor(const TwitterConfig& config) {
  std::string endpoint =
      config.ApiEndpoint.empty() ? std::string(kDefaultTokenApiEndpoint) : config.ApiEndpoint;
  return {config.OAuth2ClientId, config.OAuth2ClientSecret,
          twitterBaseAddress(endpoint, kDefaultTokenApiEndpoint, "2/oauth2/token")};
}

XTokenKeeper::XTokenKeeper(XTokenSettings settings)
    : settings_(std::move(settings)), retryWaits_(settings_.firstRetry, kLongestRetry) {}

std::string XTokenKeeper::path() const { return settings_.directory + "/" + kXTokensFileName; }

bool XTokenKeeper::mayExchange() const {
  return !settings_.oauth1Token.empty() && !settings_.oauth1TokenSecret.empty();
}

std::optional<std::string> XTokenKeeper::start() {
  std::lock_guard hold(mutex_);
  StateFileRead file = readStateFile(path());
  if (file.exists) {
    if (!file.failure.empty()) return file.failure + "; " + kRepairAdvice;
    tokens_ = xTokensInFile(file.content);
    if (!tokens_)
      return std::string(kXTokensFileName) + ": not the tokens this relay writes; " + kRepairAdvice;
    return std::nullopt;
  }
  if (!mayExchange()) {
    logLine(std::string(kXTokensFileName) +
            " is missing and twitterConfig.json holds no OAuth 1.0a token to exchange for one: " +
            kAuthorizeAdvice);
    refused_ = true;
    return std::nullopt;
  }
  needsExchange_ = true;
  std::string failure;
  TokenOutcome outcome = obtain(Grant::kExchange, failure);
  if (outcome == TokenOutcome::kGranted) {
    writeLine(std::string(kXTokensFileName) +
              " written: the OAuth 1.0a token was exchanged for OAuth 2.0 tokens");
  } else if (outcome == TokenOutcome::kRefused) {
    refusedFor(failure + ": X did not accept the OAuth 1.0a token for an exchange");
  } else {
    nextTry_ = std::chrono::steady_clock::now() + retryWaits_.peek();
    logLine(failure + "; the OAuth 1.0a token is exchanged at the next request");
  }
  return std::nullopt;
}

bool XTokenKeeper::save(const OAuth2Tokens& tokens) {
  // The pair X just granted has made the one before it invalid: it is kept
  // in memory even when it cannot be saved, and the log says so.
  tokens_ = tokens;
  if (std::optional<std::string> failure = replaceStateFile(path(), xTokensFileText(tokens))) {
    logLine(*failure +
            "; the renewed tokens are kept in memory only, so a restart needs a new "
            "exchange or `wrenrelay-keys authorize`");
    return false;
  }
  return true;
}

TokenOutcome XTokenKeeper::obtain(Grant grant, std::string& failure) {
  bool exchange = grant == Grant::kExchange;
  HttpRequest request =
      exchange
          ? exchangeRequest(settings_.client, settings_.oauth1Token, settings_.oauth1TokenSecret)
          : refreshRequest(settings_.client, tokens_ ? tokens_->refreshToken : "");
  TokenAnswer answer = requestTokens(request);
  if (answer.outcome != TokenOutcome::kGranted) {
    failure = answer.failure;
    return answer.outcome;
  }
  if (exchange) {
    needsExchange_ = false;
    lastExchange_ = std::chrono::steady_clock::now();
  }
  save(answer.tokens);
  retryWaits_.reset();
  nextTry_ = {};
  return TokenOutcome::kGranted;
}

BearerToken XTokenKeeper::refusedFor(const std::string& why) {
  logLine(why + ": " + kAuthorizeAdvice);
  refused_ = true;
  return {{}, {}, true};
}

BearerToken XTokenKeeper::renewLocked() {
  auto now = std::chrono::steady_clock::now();
  if (now < nextTry_) {
    if (tokens_ && !hasExpired(*tokens_)) return {tokens_->accessToken, {}, false};
    return {{}, "no valid access token until the next renewal", false};
  }
  bool exchange = needsExchange_ || !tokens_;
  if (!exchange && tokens_->refreshToken.empty()) {
    // X granted no refresh token: while OAuth 1.0a lasts, every renewal is
    // a new exchange, no two closer than the first retry pause.
    if (!mayExchange()) {
      return refusedFor(std::string(kXTokensFileName) + " holds no refresh token");
    }
    if (lastExchange_ && now - *lastExchange_ < settings_.firstRetry) {
      nextTry_ = *lastExchange_ + settings_.firstRetry;
      if (!hasExpired(*tokens_)) return {tokens_->accessToken, {}, false};
      return {{}, "no valid access token until the next exchange", false};
    }
    exchange = needsExchange_ = true;
  }
  std::string failure;
  TokenOutcome outcome = obtain(exchange ? Grant::kExchange : Grant::kRefresh, failure);
  if (outcome == TokenOutcome::kRefused && !exchange && mayExchange() && !exchangedAgain_) {
    // X documents the exchange as the way back from a lost or refused
    // refresh token while OAuth 1.0a lasts; once per run.
    exchangedAgain_ = true;
    needsExchange_ = true;
    exchange = true;
    logLine(failure + ": X refused the refresh token; the OAuth 1.0a token is exchanged again");
    outcome = obtain(Grant::kExchange, failure);
  }
  if (outcome == TokenOutcome::kGranted) return {tokens_->accessToken, {}, false};
  if (outcome == TokenOutcome::kRefused) {
    return refusedFor(failure + (exchange ? ": X did not accept the OAuth 1.0a token for an "
                                            "exchange"
                                          : ": X refused to renew the access token"));
  }
  std::chrono::seconds wait = retryWaits_.next();
  nextTry_ = std::chrono::steady_clock::now() + wait;
  logLine(failure + "; the access token is renewed again in " + std::to_string(wait.count()) +
          " s");
  if (tokens_ && !hasExpired(*tokens_)) return {tokens_->accessToken, {}, false};
  return {{}, "the access token could not be renewed", false};
}

BearerToken XTokenKeeper::current() {
  std::lock_guard hold(mutex_);
  if (refused_) return {{}, {}, true};
  if (tokens_ && !needsExchange_ && !isDueForRenewal(*tokens_)) {
    return {tokens_->accessToken, {}, false};
  }
  return renewLocked();
}

BearerToken XTokenKeeper::renewedAfterRefusal(std::string_view rejected) {
  std::lock_guard hold(mutex_);
  if (refused_) return {{}, {}, true};
  // Renewed by another request meanwhile.
  if (tokens_ && tokens_->accessToken != rejected) return {tokens_->accessToken, {}, false};
  auto now = std::chrono::steady_clock::now();
  if (lastRenewalAfterRefusal_ && now - *lastRenewalAfterRefusal_ < settings_.refusalPause) {
    return {};
  }
  lastRenewalAfterRefusal_ = now;
  nextTry_ = {};
  return renewLocked();
}

bool XTokenKeeper::hasGivenUp() {
  std::lock_guard hold(mutex_);
  return refused_;
}

void endIntakeIfTokensGivenUp(const TwitterClient& client, std::string_view intake) {
  if (!client.bearer || !client.bearer->hasGivenUp()) return;
  // The keeper's line says why and to authorize; X refused nothing here, and
  // without tokens no later poll can send a request.
  exitWith("the " + std::string(intake) +
           " intake has ended: it has no OAuth 2.0 access token to send any request with");
}

void checkXTokensFileOrExit(std::string_view settings) {
  std::string clientId;
  decodeTextFields(settings, {{"oauth2_client_id", &clientId}});
  if (clientId.empty()) return;
  StateFileRead file = readStateFile(kXTokensFileName);
  if (!file.exists) return;
  std::string problem = file.failure.empty() ? std::string() : file.failure + "; " + kRepairAdvice;
  if (problem.empty() && !xTokensInFile(file.content)) {
    problem =
        std::string(kXTokensFileName) + ": not the tokens this relay writes; " + kRepairAdvice;
  }
  if (problem.empty()) return;
  // Exchanging anew would end the pair the file may still hold: the owner
  // decides, before anything was sent.
  exitWith(problem);
}

void useXUserTokens(TwitterClient& client, const TwitterConfig& config) {
  if (config.Intake != TwitterIntake::kUserStream) attachXUserTokens(client, config);
}

void attachXUserTokens(TwitterClient& client, const TwitterConfig& config) {
  if (config.OAuth2ClientId.empty()) return;
  auto keeper = std::make_shared<XTokenKeeper>(
      XTokenSettings{oauth2ClientFor(config), config.AccessToken, config.AccessTokenSecret});
  if (std::optional<std::string> problem = keeper->start()) {
    // Exchanging anew would end the pair the file may still hold for the
    // other program: the owner decides.
    exitWith(*problem);
  }
  client.bearer = std::move(keeper);
}
