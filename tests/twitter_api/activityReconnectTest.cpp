// The Activity API stream's connect budget, single connection and backfill
// on an injected clock.
#include <gtest/gtest.h>

#include "twitter_api/activityReconnect.h"

namespace {

using namespace std::chrono_literals;
using TimePoint = ActivityConnectPolicy::TimePoint;

const TimePoint kStart = TimePoint{} + 1000h;

TEST(ActivityConnectPolicy, AllowsOneConnectionAtATime) {
  ActivityConnectPolicy policy;
  ASSERT_TRUE(policy.plan(kStart));
  policy.connecting(kStart);
  EXPECT_FALSE(policy.plan(kStart + 1min));
  policy.ended();
  EXPECT_TRUE(policy.plan(kStart + 1min));
}

TEST(ActivityConnectPolicy, KeepsTo450ConnectsInAnyFifteenMinutes) {
  ActivityConnectPolicy policy;
  TimePoint now = kStart;
  for (int i = 0; i < 450; ++i) {
    std::optional<ActivityConnectPolicy::Plan> plan = policy.plan(now);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->wait, 0ns) << i;
    policy.connecting(now);
    policy.ended();
    now += 1s;
  }
  // The 451st waits until the first has left the window.
  EXPECT_EQ(policy.plan(now)->wait, kStart + 15min - now);
  // A back-off past that is kept as it is.
  EXPECT_EQ(policy.plan(now, 20min)->wait, 20min);
  // Once the first has left, the next goes at once, the second after it one second on.
  now = kStart + 15min;
  EXPECT_EQ(policy.plan(now)->wait, 0ns);
  policy.connecting(now);
  policy.ended();
  EXPECT_EQ(policy.plan(now)->wait, 1s);
}

TEST(ActivityConnectPolicy, BackfillsAShortGapAndSendsALongOneToThePoll) {
  static const struct {
    std::chrono::nanoseconds gap;  // from the last byte heard to the connect
    int backfillMinutes;
    bool catchUp;
  } cases[] = {
      {0ns, 1, false},        {250ms, 1, false},     {30s, 1, false},
      {60s, 1, false},        {60s + 1ms, 2, false}, {4min + 1s, 5, false},
      {5min - 1ns, 5, false}, {5min, 0, true},       {2h, 0, true},
  };
  for (const auto& c : cases) {
    ActivityConnectPolicy policy;
    policy.connecting(kStart);
    policy.heard(kStart + 10s);
    policy.ended();
    std::optional<ActivityConnectPolicy::Plan> plan = policy.plan(kStart + 10s + c.gap);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->backfillMinutes, c.backfillMinutes) << c.gap.count();
    EXPECT_EQ(plan->catchUpByPolling, c.catchUp) << c.gap.count();
  }
}

TEST(ActivityConnectPolicy, CountsTheGapToWhenTheConnectWillGo) {
  ActivityConnectPolicy policy;
  // The first connect of a run asks for nothing: the start's poll covers it.
  EXPECT_EQ(policy.plan(kStart)->backfillMinutes, 0);
  EXPECT_FALSE(policy.plan(kStart)->catchUpByPolling);
  policy.connecting(kStart);
  policy.heard(kStart);
  policy.ended();
  // Two minutes of failed attempts, then a back-off of 2 min 30 s: 4 min 30 s in all.
  policy.connecting(kStart + 1min);
  policy.ended();
  EXPECT_EQ(policy.plan(kStart + 2min, 150s)->backfillMinutes, 5);
  // A back-off that carries the connect past 5 minutes: polled instead.
  EXPECT_TRUE(policy.plan(kStart + 2min, 3min)->catchUpByPolling);
}

}  // namespace
