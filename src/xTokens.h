// The OAuth 2.0 user tokens that the relay and wrenrelay-keys share in
// xTokens.json: read by the state-file rules, replaced atomically (mode 0600,
// synced), renewed ahead of expiry and once after a 401. A refresh token
// works once, so only the holder of the working directory's lock
// (platform/stateFile.h) uses the file: REQUIRES that the process holds it
// while a keeper lives. XTokenKeeper is thread-safe: one mutex serialises its
// renewals. docs/oauth2.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/backoff.h"
#include "twitterConfigClient.h"
#include "twitter_api/oauth2Tokens.h"
#include "twitter_api/twitterClient.h"

inline constexpr const char* kXTokensFileName = "xTokens.json";
// Where the token endpoint lives when "api_endpoint" is not set.
inline constexpr std::string_view kDefaultTokenApiEndpoint = "https://api.x.com/";

// The file's content for `tokens`, and the tokens a file's content holds
// (nullopt unless an object with a non-empty "access_token", a string
// "refresh_token", whole-second "expires_at" and positive "expires_in").
std::string xTokensFileText(const OAuth2Tokens& tokens);
std::optional<OAuth2Tokens> xTokensInFile(std::string_view content);

// How long before its expiry a token is renewed: a tenth of its lifetime, at
// most three minutes.
std::chrono::milliseconds renewalMargin(std::int64_t lifetimeSeconds);

// The app's OAuth 2.0 client as twitterConfig.json names it.
OAuth2Client oauth2ClientFor(const TwitterConfig& config);

struct XTokenSettings {
  OAuth2Client client;
  std::string oauth1Token;        // a secret; empty when not set
  std::string oauth1TokenSecret;  // a secret; empty when not set
  std::string directory = ".";
  // The first pause after a renewal that got no answer; it doubles, up to
  // five minutes.
  std::chrono::seconds firstRetry{5};
  // No second renewal after a 401 within this.
  std::chrono::seconds refusalPause{60};
};

class XTokenKeeper : public BearerTokenSource {
 public:
  explicit XTokenKeeper(XTokenSettings settings);

  // Reads xTokens.json; without it, exchanges the OAuth 1.0a token for a
  // first pair (once) and saves it. Returns the log line for a file that
  // cannot be trusted; everything else it logs itself.
  std::optional<std::string> start();

  BearerToken current() override;
  BearerToken renewedAfterRefusal(std::string_view rejected) override;
  bool hasGivenUp() override;

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  BearerToken renewLocked();
  BearerToken refusedFor(const std::string& why);
  // Asks X for a pair (by exchange, or by refresh) and saves what it grants;
  // `failure` says why when it grants nothing.
  enum class Grant { kExchange, kRefresh };
  TokenOutcome obtain(Grant grant, std::string& failure);
  bool save(const OAuth2Tokens& tokens);
  std::string path() const;
  bool mayExchange() const;

  const XTokenSettings settings_;
  std::mutex mutex_;
  std::optional<OAuth2Tokens> tokens_;
  bool needsExchange_ = false;
  bool exchangedAgain_ = false;
  bool refused_ = false;
  SteadyTime nextTry_{};
  Backoff retryWaits_;
  std::optional<SteadyTime> lastRenewalAfterRefusal_;
  std::optional<SteadyTime> lastExchange_;  // the last one X granted
};

// When "oauth2_client_id" is set: starts the token keeper and makes `client`
// send API v2 requests with its Bearer token, whatever the intake (for
// wrenrelay-keys). REQUIRES: the directory's lock is held. A file that cannot
// be trusted is logged and ends the process with status 1.
void attachXUserTokens(TwitterClient& client, const TwitterConfig& config);

// For a polling intake whose poll failed: when the client's OAuth 2.0
// tokens are gone for good (their keeper has logged why, and that
// `wrenrelay-keys authorize` brings new ones), one line, and the process
// ends with status 1, since no later poll could send a request.
// Otherwise returns.
void endIntakeIfTokensGivenUp(const TwitterClient& client, std::string_view intake);

// Before the Matrix login, for an intake that holds the directory's lock:
// when twitterConfig.json's `settings` set "oauth2_client_id", a
// xTokens.json that exists but cannot be read or parsed is one log line and
// ends the process with status 1.
void checkXTokensFileOrExit(std::string_view settings);

// The relay's stage: attachXUserTokens() for the dm_events intake, which
// holds the directory's lock from before the Matrix login. The v1.1 user
// stream knows only OAuth 1.0a; the x_chat intake attaches them itself,
// before the Matrix login (twitterXChat.h).
void useXUserTokens(TwitterClient& client, const TwitterConfig& config);
