// The built relay under faults: nothing it could deliver is lost or doubled.
#include <gtest/gtest.h>

#include <thread>

#include "fakeHomeserver.h"
#include "fakeTwitter.h"
#include "relayProcess.h"

using namespace std::chrono_literals;

namespace {

const char* kWhen = "Mon Dec 21 09:00:00 +0000 2026";

std::string textOf(int i) { return "message " + std::to_string(i); }

class RelayUnderFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    writeMatrixConfig(dir, matrixSettingsFor(homeserver));
    writeTwitterConfig(dir, twitterSettingsFor(twitter));
  }

  // Every event's text, in order, and each exactly once.
  void expectDeliveredOnceInOrder(int count) {
    std::vector<DeliveredEvent> events = homeserver.events();
    ASSERT_EQ(events.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(events[i].body, std::string("[NEW DM] - at ") + kWhen + "\n@alice: " + textOf(i));
    }
  }

  static std::vector<StreamStep> burst(int from, int to) {
    std::vector<StreamStep> steps;
    for (int i = from; i < to; ++i)
      steps.push_back(writeRecord(dmRecord("alice", textOf(i), kWhen)));
    return steps;
  }

  TempDir dir;
  FakeHomeserver homeserver;
  FakeTwitter twitter;
};

TEST_F(RelayUnderFaults, AHomeserverThatRefusesConnectionsForAWhile) {
  std::vector<StreamStep> steps = burst(0, 3);
  steps.push_back(holdStream());
  for (StreamStep& s : burst(3, 12)) steps.push_back(std::move(s));
  twitter.queueStreamAttempts({streamingAttempt(std::move(steps))});
  RelayProcess relay(dir.path());
  ASSERT_TRUE(homeserver.waitForEvents(3, 20s));

  homeserver.stopListening();
  twitter.releaseHeldStreams();
  ASSERT_TRUE(relay.waitForStderr("trying again", 20s));
  std::this_thread::sleep_for(3s);  // The outage itself.
  homeserver.resumeListening();

  ASSERT_TRUE(homeserver.waitForEvents(12, 60s)) << relay.stderrText();
  expectDeliveredOnceInOrder(12);
}

TEST_F(RelayUnderFaults, AHomeserverThatRateLimitsSomeRequests) {
  homeserver.queueSendAnswers({
      answerWith(429, R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":100})"),
      answerWith(429, R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":50})"),
  });
  twitter.queueStreamAttempts({streamingAttempt(burst(0, 8))});
  RelayProcess relay(dir.path());
  ASSERT_TRUE(homeserver.waitForEvents(8, 30s)) << relay.stderrText();
  expectDeliveredOnceInOrder(8);
  EXPECT_EQ(homeserver.sendAttempts(), 10);
}

TEST_F(RelayUnderFaults, AStreamResetInTheMiddleOfRecordsSeveralTimes) {
  std::vector<StreamAttempt> attempts;
  int next = 0;
  for (int round = 0; round < 4; ++round) {
    std::vector<StreamStep> steps = burst(next, next + 3);
    next += 3;
    std::string cut = dmRecord("alice", "never delivered", kWhen);
    steps.push_back(writeBytes(cut.substr(0, cut.size() / 3)));
    steps.push_back(dropStream());
    attempts.push_back(streamingAttempt(std::move(steps)));
  }
  attempts.push_back(streamingAttempt(burst(next, next + 3)));
  next += 3;
  twitter.queueStreamAttempts(std::move(attempts));
  RelayProcess relay(dir.path());
  ASSERT_TRUE(homeserver.waitForEvents(next, 30s)) << relay.stderrText();
  expectDeliveredOnceInOrder(next);
  EXPECT_EQ(twitter.streamRequests().size(), 5u);
}

}  // namespace
