// The app-only Bearer token of the X Activity API stream: fetched with the
// consumer key and secret when first needed, held in memory only, and
// renewed once when X refuses the one it was sent. A BearerTokenSource, so a
// TwitterClient copy that carries it (appClient()) sends its requests under
// 2/ with it. Thread-safe: one fetch at a time, under the holder's lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "twitter_api/activityApi.h"
#include "twitter_api/twitterClient.h"

class AppToken : public BearerTokenSource {
 public:
  // `client` gives the consumer key and secret and the API's address.
  explicit AppToken(const TwitterClient& client);
  ~AppToken() override;
  AppToken(const AppToken&) = delete;
  AppToken& operator=(const AppToken&) = delete;

  // The held token, fetched first when there is none.
  BearerToken current() override;
  // When `rejected` is the held token, it is dropped and a new one fetched;
  // otherwise (another caller renewed it already) the held one is returned.
  BearerToken renewedAfterRefusal(std::string_view rejected) override;
  // True once the token endpoint has refused the consumer key and secret, or
  // answered that this app's access level has no app-only token: nothing is
  // fetched again.
  bool hasGivenUp() override;
  // True when that refusal was "not allowed for this app's access level".
  bool notAllowed();
  // How many tokens have been fetched (for the log and the tests).
  int fetches();

 private:
  BearerToken fetchLocked();

  const TwitterClient client_;
  std::mutex mutex_;
  std::string token_;  // a secret; empty when none is held
  std::string lastFailure_;
  bool refused_ = false;
  bool notAllowed_ = false;
  int fetches_ = 0;
};

// A copy of `client` whose requests under 2/ (and its streams) carry the app
// token instead of the account's credentials.
TwitterClient appClient(const TwitterClient& client, std::shared_ptr<AppToken> token);
