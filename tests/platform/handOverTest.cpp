#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/handOver.h"

using namespace std::chrono_literals;

TEST(HandOver, DeliversInOrderAndTheGiverIsNeverAheadOfTheTaker) {
  HandOver<std::string> handOver;
  constexpr int kValues = 20000;
  std::atomic<int> given{0};
  std::thread giver([&] {
    for (int i = 0; i < kValues; ++i) {
      ASSERT_TRUE(handOver.give(std::to_string(i)));
      given.store(i + 1);
    }
    handOver.close();
  });
  for (int i = 0; i < kValues; ++i) {
    // No backlog: at most the value in the slot has been given but not taken.
    EXPECT_LE(given.load(), i);
    std::string value;
    ASSERT_TRUE(handOver.take(value));
    EXPECT_EQ(value, std::to_string(i));
  }
  std::string none;
  EXPECT_FALSE(handOver.take(none));
  giver.join();
}

TEST(HandOver, StopReleasesAWaitingGiverAndEveryLaterWait) {
  HandOver<std::string> handOver;
  std::atomic<bool> firstGiven{true};
  std::atomic<bool> pauseEnded{true};
  std::thread giver([&] {
    firstGiven = handOver.give("never taken");
    pauseEnded = handOver.waitUnlessStopped(1h);
  });
  std::this_thread::sleep_for(50ms);
  handOver.stop();
  giver.join();
  EXPECT_FALSE(firstGiven);
  EXPECT_FALSE(pauseEnded);
  EXPECT_TRUE(handOver.stopped());
  EXPECT_FALSE(handOver.give("after the stop"));
}

TEST(HandOver, CloseEndsAWaitingTake) {
  HandOver<int> handOver;
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    handOver.close();
  });
  int none = 0;
  EXPECT_FALSE(handOver.take(none));
  giver.join();
}

TEST(HandOver, AWaitWithoutStopLastsItsDelay) {
  HandOver<int> handOver;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(handOver.waitUnlessStopped(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(HandOver, TakeUntilTimesOutThenTakesEveryValueInOrderAndSeesTheClose) {
  HandOver<int> handOver;
  int value = -1;
  EXPECT_EQ(handOver.takeUntil(value, std::chrono::steady_clock::now() + 10ms),
            HandOver<int>::Taken::kTimedOut);
  constexpr int kValues = 5000;
  std::thread giver([&] {
    for (int i = 0; i < kValues; ++i) ASSERT_TRUE(handOver.give(i));
    handOver.close();
  });
  // A short deadline on every take: timeouts between values lose none.
  int expected = 0;
  for (;;) {
    HandOver<int>::Taken taken = handOver.takeUntil(value, std::chrono::steady_clock::now() + 1ms);
    if (taken == HandOver<int>::Taken::kClosed) break;
    if (taken == HandOver<int>::Taken::kValue) {
      EXPECT_EQ(value, expected++);
    }
  }
  EXPECT_EQ(expected, kValues);
  giver.join();
}
