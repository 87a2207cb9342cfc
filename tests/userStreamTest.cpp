#include <gtest/gtest.h>

#include "fakeHttpServer.h"
#include "fakeTwitter.h"
#include "relayProcess.h"
#include "twitter_api/userStream.h"

using namespace std::chrono_literals;

namespace {

const char* kWhen = "Mon Dec 21 09:00:00 +0000 2026";

// Schedules short enough for a test; the program's own ones are tested with
// injected clocks in reconnectScheduleTest.
StreamSettings quickSettings() {
  StreamSettings settings;
  settings.stallLimit = 10s;
  settings.normal.initialInterval = 20ms;
  settings.aggressive.initialInterval = 40ms;
  settings.network.initialInterval = 10ms;
  settings.network.increment = 10ms;
  return settings;
}

// A stand-in Twitter and a client pointed at it; takes messages with a bound.
class UserStreamTest : public ::testing::Test {
 protected:
  TwitterClient client() const { return twitterClientFor(twitter); }

  std::unique_ptr<UserStream> open(StreamSettings settings = quickSettings()) {
    UserStream::Opened opened = UserStream::open(client(), settings);
    EXPECT_TRUE(opened.stream) << opened.failure;
    return std::move(opened.stream);
  }

  // The direct messages' texts until the queue closes, failures skipped.
  static std::vector<std::string> takeTextsUntilClosed(UserStream& stream) {
    std::vector<std::string> texts;
    while (std::optional<StreamMessage> m = stream.take()) {
      if (m->kind == StreamKind::kDirectMessage) texts.push_back(m->directMessage.text);
    }
    return texts;
  }

  // The next message that is not a failure.
  static StreamMessage takeDelivered(UserStream& stream) {
    for (;;) {
      std::optional<StreamMessage> m = stream.take();
      if (!m) return failureMessage("queue closed");
      if (m->kind != StreamKind::kFailure) return *m;
    }
  }

  FakeTwitter twitter;
};

TEST_F(UserStreamTest, SendsASignedRequestAndDeliversRecordsInOrder) {
  twitter.queueStreamAttempts({streamingAttempt(
      {writeWire(""), writeRecord(dmRecord("alice", "first", kWhen)), writeBytes("\r\n\r\n"),
       writeRecord(tweetRecord("someone", "a tweet", kWhen)),
       writeRecord(eventRecord("favorite", "alice", "wrenowner")),
       writeRecord(deleteRecord(42, "alice")), writeRecord(dmRecord("bob", "second", kWhen)),
       writeRecord(R"({"friends":[1,2]})"), writeRecord("not json"), endStream()})});
  twitter.setAfterScript(AfterScript::kRefuseWith401);
  auto stream = open();

  std::vector<StreamKind> kinds;
  while (std::optional<StreamMessage> m = stream->take()) kinds.push_back(m->kind);
  EXPECT_EQ(kinds, (std::vector<StreamKind>{StreamKind::kDirectMessage, StreamKind::kTweet,
                                            StreamKind::kEvent, StreamKind::kStatusDeletion,
                                            StreamKind::kDirectMessage, StreamKind::kFriendsList,
                                            StreamKind::kFailure}));

  std::vector<TwitterRequest> attempts = twitter.streamRequests();
  ASSERT_EQ(attempts.size(), 2u);
  for (const TwitterRequest& attempt : attempts) {
    EXPECT_EQ(attempt.request.method, "GET");
    EXPECT_EQ(attempt.request.target, "/1.1/user.json");
    EXPECT_TRUE(attempt.oauth.passed) << attempt.oauth.problem;
    EXPECT_EQ(attempt.userAgent, "wrenrelay/0.1-dev");
  }
  EXPECT_NE(attempts[0].request.header("Authorization"),
            attempts[1].request.header("Authorization"));
}

TEST_F(UserStreamTest, ARefusedRequestEndsTheStreamWithoutAMessage) {
  twitter.queueStreamAttempts({refusedAttempt(401, R"({"errors":[{"code":32}]})")});
  auto stream = open();
  EXPECT_FALSE(stream->take());
  EXPECT_EQ(twitter.streamRequests().size(), 1u);
  stream->stop();
}

TEST_F(UserStreamTest, OverloadAndRateLimitsAreWaitedOutThenMessagesFlow) {
  twitter.queueStreamAttempts({refusedAttempt(503), refusedAttempt(420), refusedAttempt(429),
                               refusedAttempt(503),
                               streamingAttempt({writeRecord(dmRecord("carol", "after", kWhen))})});
  auto stream = open();
  StreamMessage m = takeDelivered(*stream);
  ASSERT_EQ(m.kind, StreamKind::kDirectMessage) << m.failure;
  EXPECT_EQ(m.directMessage.text, "after");
  EXPECT_EQ(twitter.streamRequests().size(), 5u);
  stream->stop();
}

TEST_F(UserStreamTest, ReconnectsAfterBrokenTooLongAndStalledConnections) {
  StreamSettings settings = quickSettings();
  settings.stallLimit = 300ms;
  std::string half = dmRecord("x", "never whole", kWhen).substr(0, 40);
  twitter.queueStreamAttempts({
      streamingAttempt(
          {writeRecord(dmRecord("dave", "one", kWhen)), writeBytes(half), dropStream()}),
      streamingAttempt({writeBytes(std::string(70000, 'x'))}),
      streamingAttempt({writeRecord(dmRecord("dave", "three", kWhen)), holdStream()}),
      streamingAttempt({writeRecord(dmRecord("dave", "four", kWhen))}),
  });
  auto stream = open(settings);
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) texts.push_back(takeDelivered(*stream).directMessage.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "three", "four"}));
  EXPECT_EQ(twitter.streamRequests().size(), 4u);
  stream->stop();
}

TEST_F(UserStreamTest, NetworkErrorsAreReportedAndRetried) {
  twitter.queueStreamAttempts({streamingAttempt({writeRecord(dmRecord("erin", "back", kWhen))})});
  twitter.streamServer().stopListening();
  auto stream = open();
  std::optional<StreamMessage> first = stream->take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, StreamKind::kFailure);
  EXPECT_NE(first->failure.find("GET " + twitter.streamEndpoint() + "1.1/user.json: "),
            std::string::npos)
      << first->failure;
  twitter.streamServer().resumeListening();
  StreamMessage m = takeDelivered(*stream);
  EXPECT_EQ(m.directMessage.text, "back");
  stream->stop();
}

TEST_F(UserStreamTest, GivesUpWhenTheScheduleRunsOut) {
  StreamSettings settings = quickSettings();
  settings.normal.maxElapsedTime = 0ns;
  twitter.queueStreamAttempts({refusedAttempt(503), refusedAttempt(503)});
  auto stream = open(settings);
  std::vector<std::string> texts = takeTextsUntilClosed(*stream);
  EXPECT_TRUE(texts.empty());
  EXPECT_LE(twitter.streamRequests().size(), 2u);
}

TEST_F(UserStreamTest, StopEndsAWaitABlockedReadAndAPendingHandOver) {
  static const struct {
    const char* state;
    StreamAttempt attempt;
  } cases[] = {
      {"waiting after 503", refusedAttempt(503)},
      {"reading a silent stream", streamingAttempt({holdStream()})},
      {"handing a message over", streamingAttempt({writeRecord(dmRecord("f", "untaken", kWhen))})},
      {"waiting for an answer", unansweredAttempt()},
  };
  for (const auto& c : cases) {
    FakeTwitter local;
    local.queueStreamAttempts({c.attempt});
    TwitterClient target = client();
    target.streamBase = local.streamEndpoint() + "1.1/";
    StreamSettings settings = quickSettings();
    settings.normal.initialInterval = 1h;  // A wait that only stop() can cut short.
    UserStream::Opened opened = UserStream::open(target, settings);
    ASSERT_TRUE(local.waitForStreamAttempts(1, 10s)) << c.state;
    opened.stream->stop();
    EXPECT_EQ(local.streamRequests().size(), 1u) << c.state;
    EXPECT_FALSE(opened.stream->take()) << c.state;
  }
}

TEST(UserStreamOpen, RefusesAnAddressThatCannotBeUsed) {
  TwitterClient client{{}, "http://127.0.0.1:1/1.1/", "notascheme:/1.1/"};
  UserStream::Opened opened = UserStream::open(client);
  EXPECT_FALSE(opened.stream);
  EXPECT_NE(opened.failure.find("GET notascheme:/1.1/user.json: "), std::string::npos)
      << opened.failure;
}

}  // namespace
