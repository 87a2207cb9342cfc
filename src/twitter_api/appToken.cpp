#include "twitter_api/appToken.h"

#include "platform/secretFile.h"
#include "platform/secretMask.h"

AppToken::AppToken(const TwitterClient& client) : client_(client) {}

AppToken::~AppToken() { wipeSecret(token_); }

BearerToken AppToken::fetchLocked() {
  if (refused_) return {{}, lastFailure_, true};
  ActivityAnswer<std::string> answer = fetchAppToken(client_);
  if (answer.outcome == ActivityOutcome::kAnswer) {
    ++fetches_;
    token_ = std::move(answer.body);
    addSecret(token_);
    return {token_, {}, false};
  }
  lastFailure_ = answer.failure;
  if (answer.outcome == ActivityOutcome::kRefused ||
      answer.outcome == ActivityOutcome::kNotAllowed) {
    refused_ = true;
    notAllowed_ = answer.outcome == ActivityOutcome::kNotAllowed;
    return {{}, lastFailure_, true};
  }
  return {{}, lastFailure_, false};
}

BearerToken AppToken::current() {
  std::lock_guard lock(mutex_);
  if (!token_.empty()) return {token_, {}, false};
  return fetchLocked();
}

BearerToken AppToken::renewedAfterRefusal(std::string_view rejected) {
  std::lock_guard lock(mutex_);
  if (!token_.empty() && token_ != rejected) return {token_, {}, false};
  wipeSecret(token_);
  token_.clear();
  return fetchLocked();
}

bool AppToken::hasGivenUp() {
  std::lock_guard lock(mutex_);
  return refused_;
}

bool AppToken::notAllowed() {
  std::lock_guard lock(mutex_);
  return notAllowed_;
}

int AppToken::fetches() {
  std::lock_guard lock(mutex_);
  return fetches_;
}

TwitterClient appClient(const TwitterClient& client, std::shared_ptr<AppToken> token) {
  TwitterClient copy = client;
  copy.bearer = std::move(token);
  return copy;
}
