// The waits between the polls of an intake that polls X (dm_events, x_chat):
// after a page, after 429 and after a failure, with the log line that says
// why a wait is not the plain poll interval. Both intakes keep one PollWaits
// for their run; main flow only. See docs/dm-events.md, "Waits".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "matrix.h"
#include "platform/backoff.h"
#include "twitter_api/apiAnswer.h"

// No wait after a failure (or while forwards are held) is longer than this.
inline constexpr std::chrono::seconds kLongestWait{15 * 60};

// No rate-limit wait is longer than this, since X's longest windows last a day.
inline constexpr std::chrono::seconds kLongestResetWait{24 * 60 * 60};

// The wait until a rate-limit window that resets at `resetAt` (Unix seconds)
// when it is `nowUnix`: `whenUnknown` without a reset time or with one that
// has passed, at least 1 s, at most kLongestResetWait.
std::chrono::seconds waitUntilReset(std::optional<std::int64_t> resetAt, std::int64_t nowUnix,
                                    std::chrono::seconds whenUnknown);

struct NextPoll {
  std::chrono::seconds wait{0};
  std::string line;  // what to log about the wait; empty when it is nothing to remark
};

class PollWaits {
 public:
  explicit PollWaits(std::chrono::seconds pollInterval);

  // After a poll that X answered with a page, `held` being the forward
  // hold's wait when its forwards were held: that or the poll interval, but
  // no sooner than the reset when the window is spent (logged with
  // `request`, "GET <address>"). A page ends a run of failures.
  NextPoll afterPage(std::optional<std::chrono::seconds> held, const RateLimit& rateLimit,
                     std::int64_t nowUnix, std::string_view request);
  // After 429: the later of the poll interval and the reset (kLongestWait
  // without a usable reset time), logged with `failure`.
  NextPoll afterRateLimit(const RateLimit& rateLimit, std::int64_t nowUnix,
                          std::string_view failure);
  // After 5xx, no answer or no page: the poll interval, doubled after each
  // further failure up to kLongestWait, logged with `failure`.
  NextPoll afterFailure(std::string_view failure);
  // After a poll that ended with `outcome`: one of the three above, with the
  // forward hold's wait after a page, `request` naming the poll's request;
  // nullopt after a refusal (401, 403), which ends the intake.
  std::optional<NextPoll> afterPoll(ApiOutcome outcome, const RateLimit& rateLimit,
                                    std::string_view failure, ForwardHold& hold,
                                    std::int64_t nowUnix, std::string_view request);

 private:
  std::chrono::seconds interval_;
  Backoff failureWaits_;
};
