#include <gtest/gtest.h>

#include "twitterDmEvents.h"

using namespace std::chrono_literals;

namespace {

TEST(DmEventsCursorFile, HoldsTheIdAsDecimalText) {
  EXPECT_EQ(cursorFileText(0), "{\"last_event_id\":\"0\"}\n");
  EXPECT_EQ(cursorFileText(18446744073709551615ULL),
            "{\"last_event_id\":\"18446744073709551615\"}\n");
  for (std::uint64_t id : {0ULL, 999ULL, 1000ULL, 1582838535082020868ULL}) {
    EXPECT_EQ(cursorInFile(cursorFileText(id)), id) << id;
  }
}

TEST(DmEventsCursorFile, RefusesWhatItCannotTrust) {
  static const struct {
    const char* content;
    std::optional<std::uint64_t> cursor;
  } cases[] = {
      {R"({"last_event_id":"1000"})", 1000},
      {" {\"last_event_id\" : \"999\", \"note\": 1}\n", 999},
      {"", std::nullopt},
      {"{", std::nullopt},
      {R"({"last_event_id":"1000"} trailing)", std::nullopt},
      {R"({"last_event_id":1000})", std::nullopt},
      {R"({"last_event_id":""})", std::nullopt},
      {R"({"last_event_id":"12a"})", std::nullopt},
      {R"({"last_event_id":"-1"})", std::nullopt},
      {R"({"last_event_id":"18446744073709551616"})", std::nullopt},
      {R"({"other":"1"})", std::nullopt},
      {R"(["1000"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cursorInFile(c.content), c.cursor) << c.content;
  EXPECT_EQ(cursorInFile(std::string_view("{\"last_event_id\":\"1\"}\0x", 24)), std::nullopt);
}

TEST(DmEventsWaits, FailuresDoubleFromThePollIntervalUpToFifteenMinutes) {
  std::vector<std::chrono::seconds> waits{60s};
  while (waits.size() < 7) waits.push_back(doubledWait(waits.back(), 60s));
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{60s, 120s, 240s, 480s, 900s, 900s, 900s}));
  EXPECT_EQ(doubledWait(1s, 1s), 2s);
  // A poll interval longer than the cap is not shortened by a failure.
  EXPECT_EQ(doubledWait(3600s, 3600s), 3600s);
}

TEST(DmEventsWaits, ARateLimitWaitsUntilTheReset) {
  constexpr std::int64_t kNow = 1766307600;
  static const struct {
    std::optional<std::int64_t> resetAt;
    std::chrono::seconds wait;
  } cases[] = {
      {std::nullopt, 900s},                          // the fallback given
      {kNow + 37, 37s},       {kNow, 1s},            // never a wait of nothing
      {kNow - 50, 1s},        {kNow + 5000, 5000s},  // a day's window
      {kNow + 90000, 86400s},                        // no window lasts longer
  };
  for (const auto& c : cases) {
    EXPECT_EQ(waitUntilReset(c.resetAt, kNow, 900s), c.wait) << c.resetAt.value_or(-1);
  }
}

}  // namespace
