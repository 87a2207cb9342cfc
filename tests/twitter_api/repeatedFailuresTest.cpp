#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "twitter_api/repeatedFailures.h"

namespace {

using namespace std::chrono_literals;
using TimePoint = RepeatedFailures::TimePoint;
using Lines = std::vector<std::string>;

// An arbitrary instant well away from the clock's epoch.
const TimePoint kStart = TimePoint{} + 1000h;

const char* kReason = "transport failure";

std::string lineOf(int attempt) { return "attempt " + std::to_string(attempt) + " failed"; }

// Feeds failures for `reason` numbered from..to-1, `every` apart starting at
// `at`, and returns every line written.
Lines failRun(RepeatedFailures& failures, int from, int to, TimePoint at,
              std::chrono::nanoseconds every, const char* reason = kReason) {
  Lines written;
  for (int attempt = from; attempt < to; ++attempt) {
    Lines now = failures.failed(reason, lineOf(attempt), at + (attempt - from) * every);
    written.insert(written.end(), now.begin(), now.end());
  }
  return written;
}

Lines firstTen() {
  Lines lines;
  for (int attempt = 0; attempt < 10; ++attempt) lines.push_back(lineOf(attempt));
  return lines;
}

TEST(RepeatedFailures, WritesTenInFullThenACountEveryTenMinutes) {
  RepeatedFailures failures;
  EXPECT_EQ(failRun(failures, 0, 10, kStart, 1s), firstTen());

  // The tenth line went out at kStart + 9 s; the attempts after it are
  // counted until ten minutes have passed since then.
  TimePoint tenth = kStart + 9s;
  EXPECT_EQ(failures.failed(kReason, lineOf(10), tenth + 1s), Lines{});
  EXPECT_EQ(failures.failed(kReason, lineOf(11), tenth + 10min - 1ns), Lines{});
  EXPECT_EQ(failures.failed(kReason, lineOf(12), tenth + 10min),
            Lines{"User stream: 3 more attempts failed since the previous line "
                  "(transport failure)"});
  EXPECT_EQ(failures.failed(kReason, lineOf(13), tenth + 19min), Lines{});
  EXPECT_EQ(failures.failed(kReason, lineOf(14), tenth + 20min),
            Lines{"User stream: 2 more attempts failed since the previous line "
                  "(transport failure)"});
  EXPECT_EQ(failures.failed(kReason, lineOf(15), tenth + 31min),
            Lines{"User stream: 1 more attempt failed since the previous line "
                  "(transport failure)"});
}

TEST(RepeatedFailures, SaysOnceWhenAConnectionIsAcceptedAgain) {
  static const struct {
    int failed;
    std::optional<std::string> line;
  } cases[] = {
      {0, std::nullopt},
      {1, std::nullopt},
      {10, std::nullopt},  // Every one of them was written in full.
      {11, "User stream: connection accepted again after 11 failed attempts"},
      {500, "User stream: connection accepted again after 500 failed attempts"},
  };
  for (const auto& c : cases) {
    RepeatedFailures failures;
    failRun(failures, 0, c.failed, kStart, 16s);
    EXPECT_EQ(failures.accepted(), c.line) << c.failed;
    EXPECT_EQ(failures.accepted(), std::nullopt) << c.failed;
    // A new run starts in full.
    EXPECT_EQ(failures.failed(kReason, "again", kStart + 24h), Lines{"again"}) << c.failed;
  }
}

TEST(RepeatedFailures, AnotherReasonStartsANewRunAfterTheCountOfTheOld) {
  RepeatedFailures failures;
  failRun(failures, 0, 13, kStart, 1s);
  EXPECT_EQ(failures.failed("status 503", "overloaded", kStart + 20s),
            (Lines{"User stream: 3 more attempts failed since the previous line "
                   "(transport failure)",
                   "overloaded"}));
  // The new run is written in full for its own first ten.
  Lines written = failRun(failures, 1, 10, kStart + 21s, 1s, "status 503");
  EXPECT_EQ(written.size(), 9u);
  EXPECT_EQ(failures.failed("status 503", "eleventh", kStart + 31s), Lines{});

  // Runs shorter than ten leave nothing unwritten to report.
  RepeatedFailures alternating;
  for (int i = 0; i < 30; ++i) {
    const char* reason = i % 2 == 0 ? "status 503" : kReason;
    EXPECT_EQ(alternating.failed(reason, lineOf(i), kStart + i * 1s), Lines{lineOf(i)});
  }
}

TEST(RepeatedFailures, FlushReportsWhatWasNotYetWritten) {
  RepeatedFailures failures;
  EXPECT_EQ(failures.flush(), std::nullopt);
  failRun(failures, 0, 10, kStart, 1s);
  EXPECT_EQ(failures.flush(), std::nullopt);

  failRun(failures, 0, 17, kStart, 1s);
  EXPECT_EQ(failures.flush(),
            "User stream: 7 more attempts failed since the previous line (transport failure)");
  EXPECT_EQ(failures.flush(), std::nullopt);
}

TEST(RepeatedFailures, ADayOfFailuresAtTheNetworkCapWritesAFewHundredLines) {
  RepeatedFailures failures;
  int attempts = static_cast<int>(24h / 16s);
  Lines written = failRun(failures, 0, attempts, kStart, 16s);
  // Ten in full, then one count about every ten minutes (each due at the
  // first attempt at or after ten minutes since the previous line).
  EXPECT_GE(written.size(), 10u + 140u);
  EXPECT_LE(written.size(), 10u + 144u);
  EXPECT_TRUE(failures.accepted().has_value());
}

}  // namespace
