#include <gtest/gtest.h>

#include <vector>

#include "platform/backoff.h"

using namespace std::chrono_literals;

namespace {

std::vector<std::chrono::seconds> waits(Backoff& backoff, size_t count) {
  std::vector<std::chrono::seconds> taken;
  while (taken.size() < count) taken.push_back(backoff.next());
  return taken;
}

TEST(Backoff, DoublesFromTheFirstWaitUpToTheCeiling) {
  static const struct {
    std::chrono::seconds first;
    std::chrono::seconds longest;
    std::vector<std::chrono::seconds> waits;
  } cases[] = {
      {60s, 900s, {60s, 120s, 240s, 480s, 900s, 900s, 900s}},
      {1s, 900s, {1s, 2s, 4s, 8s}},
      {5s, 300s, {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s}},
      // A first wait longer than the ceiling is not shortened by a failure.
      {3600s, 900s, {3600s, 3600s, 3600s}},
      {900s, 900s, {900s, 900s}},
  };
  for (const auto& c : cases) {
    Backoff backoff(c.first, c.longest);
    EXPECT_EQ(waits(backoff, c.waits.size()), c.waits)
        << c.first.count() << " " << c.longest.count();
  }
}

TEST(Backoff, PeekCountsNoFailureAndResetStartsAgain) {
  Backoff backoff(5s, 300s);
  EXPECT_EQ(backoff.peek(), 5s);
  EXPECT_EQ(backoff.peek(), 5s);
  EXPECT_EQ(waits(backoff, 3), (std::vector<std::chrono::seconds>{5s, 10s, 20s}));
  EXPECT_EQ(backoff.peek(), 40s);
  backoff.reset();
  EXPECT_EQ(waits(backoff, 2), (std::vector<std::chrono::seconds>{5s, 10s}));
}

}  // namespace
