// The stand-in for X's OAuth 2.0 token endpoint (POST 2/oauth2/token) and the
// browser's part of an authorization: the exchange of an OAuth 1.0a token,
// the authorization code with its PKCE check, and refresh with rotation: one
// live pair at a time, and a used refresh token is refused, as X does. It
// checks the client's authentication (HTTP Basic for a confidential client).
// Written apart from the relay's token code. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakeHttpServer.h"
#include "oauthCheck.h"

inline constexpr std::string_view kTokenPath = "/2/oauth2/token";

// The app's OAuth 2.0 client; all made up.
struct OAuth2App {
  std::string clientId = "made-up-oauth2-client-id";
  std::string clientSecret = "made-up-oauth2-client-secret";  // empty: a public client
  std::string redirectUri = "http://127.0.0.1:9/wrenrelay-callback";
};

class FakeTokenEndpoint {
 public:
  FakeTokenEndpoint(OAuth2App app, TwitterKeys oauth1);

  const OAuth2App& app() const { return app_; }

  // The answer to a request on kTokenPath.
  ScriptedAnswer answer(const RecordedRequest& request);

  // Whether `token` is the live access token and has not expired.
  bool acceptsAccessToken(std::string_view token) const;

  // What the browser does with the authorization address `address`: checks
  // it and returns the redirect address with a fresh code and its state, or
  // nullopt with `problem` set.
  std::optional<std::string> authorize(std::string_view address, std::string& problem);

  void setLifetime(std::chrono::seconds lifetime);           // of access tokens; 7200 s by default
  void setCodeLifetime(std::chrono::milliseconds lifetime);  // 30 s by default
  void refuseExchanges();  // the OAuth 1.0a token is no longer accepted
  // Grants leave out refresh_token from now on, as X does for an app
  // without offline.access.
  void grantWithoutRefreshTokens();
  // The live access token is refused from now on, before its time (X may
  // revoke one); the refresh token still works.
  void expireAccessToken();
  // The next token requests get these answers, one each, whatever they ask.
  void queueAnswers(std::vector<ScriptedAnswer> answers);

  int exchanges() const;  // granted ones
  bool waitForExchanges(int count, std::chrono::milliseconds timeout) const;
  int refreshes() const;  // granted ones
  // Until `count` refreshes have been granted (their answers may still be on
  // the way to the relay).
  bool waitForRefreshes(int count, std::chrono::milliseconds timeout) const;
  int codeExchanges() const;  // granted ones
  int reusedRefreshTokens() const;
  std::string liveAccessToken() const;
  std::string liveRefreshToken() const;
  // Every token and code it has issued, for the checks that none leaks.
  std::vector<std::string> issuedSecrets() const;
  // Requests the relay should never send (bad client authentication, a
  // missing or wrong parameter, a PKCE mismatch), each with what was wrong.
  std::vector<std::string> faults() const;

 private:
  ScriptedAnswer grant();
  ScriptedAnswer refuse(std::string_view error, std::string fault = {});
  std::string clientProblem(const RecordedRequest& request, const OAuthPairs& form) const;
  ScriptedAnswer exchange(const OAuthPairs& form);
  ScriptedAnswer codeGrant(const OAuthPairs& form);
  ScriptedAnswer refresh(const OAuthPairs& form);

  struct IssuedCode {
    std::string code;
    std::string redirectUri;
    std::string challenge;
    std::chrono::steady_clock::time_point issuedAt;
    bool used = false;
  };

  const OAuth2App app_;
  const TwitterKeys oauth1_;
  mutable std::mutex mutex_;
  mutable std::condition_variable granted_;
  std::chrono::seconds lifetime_{7200};
  std::chrono::milliseconds codeLifetime_{30000};
  bool withoutRefreshTokens_ = false;
  bool refuseExchanges_ = false;
  std::deque<ScriptedAnswer> script_;
  int serial_ = 0;
  std::string liveAccess_;
  std::string liveRefresh_;
  std::chrono::system_clock::time_point accessExpiresAt_{};
  std::vector<std::string> usedRefresh_;
  std::vector<IssuedCode> codes_;
  std::vector<std::string> issued_;
  std::vector<std::string> faults_;
  int exchanges_ = 0;
  int refreshes_ = 0;
  int codeExchanges_ = 0;
  int reused_ = 0;
};
