#include "pollWaits.h"

#include <algorithm>

namespace {

std::string inSeconds(std::chrono::seconds wait) {
  return "next poll in " + std::to_string(wait.count()) + " s";
}

}  // namespace

std::chrono::seconds waitUntilReset(std::optional<std::int64_t> resetAt, std::int64_t nowUnix,
                                    std::chrono::seconds whenUnknown) {
  // A reset that has passed says nothing about when the window reopens
  // (the clocks may differ): it is no reason to hurry.
  if (!resetAt || *resetAt <= nowUnix) return whenUnknown;
  std::int64_t left = std::min<std::int64_t>(*resetAt - nowUnix, kLongestResetWait.count());
  return std::chrono::seconds(left);
}

PollWaits::PollWaits(std::chrono::seconds pollInterval)
    : interval_(pollInterval), failureWaits_(pollInterval, kLongestWait) {}

NextPoll PollWaits::afterPage(std::optional<std::chrono::seconds> held, const RateLimit& rateLimit,
                              std::int64_t nowUnix, std::string_view request) {
  failureWaits_.reset();
  NextPoll next{held.value_or(interval_), {}};
  if (rateLimit.remaining == 0) {
    next.wait = std::max(next.wait, waitUntilReset(rateLimit.resetAt, nowUnix, interval_));
    next.line = std::string(request) + ": no requests left in this window; " + inSeconds(next.wait);
  }
  return next;
}

NextPoll PollWaits::afterRateLimit(const RateLimit& rateLimit, std::int64_t nowUnix,
                                   std::string_view failure) {
  // However near the reset, the next poll is no sooner than the interval: a
  // reset due in a second must not turn the poll interval into a second.
  std::chrono::seconds wait =
      std::max(interval_, waitUntilReset(rateLimit.resetAt, nowUnix, kLongestWait));
  return {wait, std::string(failure) + " (rate limited); " + inSeconds(wait)};
}

NextPoll PollWaits::afterFailure(std::string_view failure) {
  std::chrono::seconds wait = failureWaits_.next();
  return {wait, std::string(failure) + "; " + inSeconds(wait)};
}

std::optional<NextPoll> PollWaits::afterPoll(ApiOutcome outcome, const RateLimit& rateLimit,
                                             std::string_view failure, ForwardHold& hold,
                                             std::int64_t nowUnix, std::string_view request) {
  switch (outcome) {
    case ApiOutcome::kAnswer:
      return afterPage(hold.waitAfterPoll(), rateLimit, nowUnix, request);
    case ApiOutcome::kRateLimited:
      return afterRateLimit(rateLimit, nowUnix, failure);
    case ApiOutcome::kFailed:
      return afterFailure(failure);
    case ApiOutcome::kRefused:
      break;
  }
  return std::nullopt;
}
