#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "twitter_api/reconnectSchedule.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// An arbitrary instant well away from the clock's epoch.
const TimePoint kStart = TimePoint{} + 1000h;
const double kJustBelowOne = std::nextafter(1.0, 0.0);

// The current interval before each of `count` draws, all inside the
// schedule's elapsed time.
std::vector<nanoseconds> intervals(ReconnectSchedule schedule, size_t count) {
  resetSchedule(schedule, kStart);
  std::vector<nanoseconds> seen;
  for (size_t i = 0; i < count; ++i) {
    seen.push_back(schedule.currentInterval);
    EXPECT_TRUE(nextDelay(schedule, kStart + i * 1ms, 0.5).has_value()) << "draw " << i;
  }
  return seen;
}

std::vector<nanoseconds> linearRun(nanoseconds from, nanoseconds step, nanoseconds to,
                                   size_t repeats) {
  std::vector<nanoseconds> run;
  for (nanoseconds c = from; c < to; c += step) run.push_back(c);
  run.insert(run.end(), repeats, to);
  return run;
}

struct NamedSchedule {
  const char* name;
  ReconnectSchedule schedule;
};

std::vector<NamedSchedule> allSchedules() {
  return {{"normal", normalSchedule()},
          {"aggressive", aggressiveSchedule()},
          {"network", networkSchedule()}};
}

TEST(ReconnectSchedule, IntervalsGrowToTheirMaximumAndStayThere) {
  const struct {
    const char* name;
    ReconnectSchedule schedule;
    std::vector<nanoseconds> expected;
  } cases[] = {
      {"normal", normalSchedule(), {5s, 10s, 20s, 40s, 80s, 160s, 320s, 320s, 320s}},
      {"aggressive", aggressiveSchedule(), {60s, 120s, 240s, 480s, 960s, 960s, 960s}},
      {"network", networkSchedule(), linearRun(250ms, 250ms, 16s, 3)},
      // Built here: a multiplier that overshoots the maximum, and an
      // increment that does not divide it.
      {"tripling", {1ms, 0.5, 3.0, 0ns, 10ms, 1s}, {1ms, 3ms, 9ms, 10ms, 10ms}},
      {"linear", {10ms, 0.0, 1.0, 4ms, 20ms, 1s}, {10ms, 14ms, 18ms, 20ms, 20ms}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intervals(c.schedule, c.expected.size()), c.expected) << c.name;
  }
}

TEST(ReconnectSchedule, RandomDelaysStayWithinTheRandomisedRange) {
  std::mt19937_64 engine(20240611);
  auto uniform = [&] { return static_cast<double>(engine() >> 11) * 0x1.0p-53; };
  for (NamedSchedule& named : allSchedules()) {
    for (int run = 0; run < 200; ++run) {
      ReconnectSchedule schedule = named.schedule;
      resetSchedule(schedule, kStart);
      for (int draw = 0; draw < 70; ++draw) {
        nanoseconds c = schedule.currentInterval;
        std::optional<nanoseconds> delay = nextDelay(schedule, kStart + draw * 1s, uniform());
        ASSERT_TRUE(delay.has_value()) << named.name;
        double f = schedule.randomisationFactor;
        EXPECT_GE(delay->count(), std::ceil((1 - f) * c.count()))
            << named.name << " at " << c.count();
        EXPECT_LE(delay->count(), std::floor((1 + f) * c.count()))
            << named.name << " at " << c.count();
      }
    }
  }
}

TEST(ReconnectSchedule, TheEndsOfTheRangeAreReached) {
  for (NamedSchedule& named : allSchedules()) {
    ReconnectSchedule lowest = named.schedule;
    ReconnectSchedule highest = named.schedule;
    resetSchedule(lowest, kStart);
    resetSchedule(highest, kStart);
    double f = named.schedule.randomisationFactor;
    for (int draw = 0; draw < 70; ++draw) {
      nanoseconds c = lowest.currentInterval;
      ASSERT_EQ(highest.currentInterval, c);
      EXPECT_EQ(nextDelay(lowest, kStart, 0.0), nanoseconds(std::llround((1 - f) * c.count())))
          << named.name << " at " << c.count();
      EXPECT_EQ(nextDelay(highest, kStart, kJustBelowOne),
                nanoseconds(std::llround((1 + f) * c.count())))
          << named.name << " at " << c.count();
    }
  }
}

TEST(ReconnectSchedule, GivesUpOnlyAfterTheMaximumElapsedTime) {
  NamedSchedule givingUp[] = {{"normal", normalSchedule()}, {"aggressive", aggressiveSchedule()}};
  for (NamedSchedule& named : givingUp) {
    ReconnectSchedule schedule = named.schedule;
    resetSchedule(schedule, kStart);
    EXPECT_TRUE(nextDelay(schedule, kStart + 900s, 0.5).has_value()) << named.name;
    EXPECT_FALSE(nextDelay(schedule, kStart + 900s + 1ns, 0.5).has_value()) << named.name;

    // Measured from the latest reset, starting again from the initial interval.
    nextDelay(schedule, kStart + 900s, 0.5);
    resetSchedule(schedule, kStart + 900s);
    EXPECT_EQ(schedule.currentInterval, schedule.initialInterval) << named.name;
    EXPECT_EQ(nextDelay(schedule, kStart + 1800s, 0.0),
              nanoseconds(std::llround((1 - schedule.randomisationFactor) *
                                       schedule.initialInterval.count())))
        << named.name;
    EXPECT_FALSE(nextDelay(schedule, kStart + 1800s + 1ns, 0.5).has_value()) << named.name;
  }
}

TEST(ReconnectSchedule, TheNetworkScheduleRetriesAtItsCapForEver) {
  ReconnectSchedule network = networkSchedule();
  resetSchedule(network, kStart);
  while (network.currentInterval < network.maxInterval) nextDelay(network, kStart, 0.5);
  for (nanoseconds since : {nanoseconds(900s), nanoseconds(900s + 1ns), nanoseconds(24h),
                            nanoseconds(24h * 365 * 10)}) {
    EXPECT_EQ(nextDelay(network, kStart + since, 0.5), nanoseconds(16s)) << since.count();
  }
}

}  // namespace
