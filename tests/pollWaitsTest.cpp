#include <gtest/gtest.h>

#include <vector>

#include "pollWaits.h"

using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kNow = 1766307600;

TEST(PollWaits, ARateLimitWaitsUntilTheReset) {
  static const struct {
    std::optional<std::int64_t> resetAt;
    std::chrono::seconds wait;
  } cases[] = {
      {std::nullopt, 900s},  // the fallback given
      {kNow + 37, 37s},
      {kNow + 1, 1s},
      {kNow + 5000, 5000s},    // a day's window
      {kNow + 90000, 86400s},  // no window lasts longer
      // A reset that has passed is no reason to hurry: as without one.
      {kNow, 900s},
      {kNow - 50, 900s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(waitUntilReset(c.resetAt, kNow, 900s), c.wait) << c.resetAt.value_or(-1);
  }
}

TEST(PollWaits, APageWaitsTheIntervalOrTheHoldAndASpentWindowUntilItsReset) {
  static const struct {
    std::optional<std::chrono::seconds> held;
    RateLimit rateLimit;
    std::chrono::seconds wait;
  } cases[] = {
      {std::nullopt, {}, 60s},
      {std::nullopt, {7, kNow + 3000}, 60s},
      {240s, {}, 240s},
      {std::nullopt, {0, kNow + 3000}, 3000s},
      // A reset sooner than the interval, or unknown, does not shorten it.
      {std::nullopt, {0, kNow + 5}, 60s},
      {std::nullopt, {0, std::nullopt}, 60s},
      {480s, {0, kNow + 100}, 480s},
      {std::nullopt, {0, kNow + 200000}, 86400s},
  };
  for (const auto& c : cases) {
    PollWaits waits(60s);
    NextPoll next = waits.afterPage(c.held, c.rateLimit, kNow, "GET x/dm_events");
    EXPECT_EQ(next.wait, c.wait) << c.wait.count();
    // Only a spent window is worth a line.
    std::string line = c.rateLimit.remaining == 0
                           ? "GET x/dm_events: no requests left in this window; next poll in " +
                                 std::to_string(c.wait.count()) + " s"
                           : "";
    EXPECT_EQ(next.line, line);
  }
}

TEST(PollWaits, ARateLimitWaitsAtLeastTheIntervalWhateverTheReset) {
  static const struct {
    std::optional<std::int64_t> resetAt;
    std::chrono::seconds wait;
  } cases[] = {
      {kNow + 1, 60s},  // a window about to reopen is no reason to poll sooner
      {kNow + 59, 60s}, {kNow + 61, 61s},  {kNow + 90000, 86400s},
      {kNow, 900s},     {kNow - 50, 900s}, {std::nullopt, 900s},
  };
  for (const auto& c : cases) {
    PollWaits waits(60s);
    NextPoll next = waits.afterRateLimit({0, c.resetAt}, kNow, "GET x: status 429");
    EXPECT_EQ(next.wait, c.wait) << c.resetAt.value_or(-1);
    EXPECT_EQ(next.line, "GET x: status 429 (rate limited); next poll in " +
                             std::to_string(c.wait.count()) + " s");
  }
  // An interval longer than every reset wait is kept.
  PollWaits hourly(3600s);
  EXPECT_EQ(hourly.afterRateLimit({0, kNow + 10}, kNow, "429").wait, 3600s);
}

TEST(PollWaits, FailuresDoubleUntilAPageAndARateLimitDoesNotEndTheRun) {
  PollWaits waits(60s);
  std::vector<std::chrono::seconds> seen;
  for (int i = 0; i < 3; ++i) seen.push_back(waits.afterFailure("no answer").wait);
  waits.afterRateLimit({0, kNow + 10}, kNow, "429");
  seen.push_back(waits.afterFailure("no answer").wait);
  seen.push_back(waits.afterFailure("no answer").wait);
  waits.afterPage(std::nullopt, {}, kNow, "GET x");
  seen.push_back(waits.afterFailure("no answer").wait);
  EXPECT_EQ(seen, (std::vector<std::chrono::seconds>{60s, 120s, 240s, 480s, 900s, 60s}));
  EXPECT_EQ(waits.afterFailure("GET x: status 503").line, "GET x: status 503; next poll in 120 s");
}

}  // namespace
