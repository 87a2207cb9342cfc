#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>
#include <thread>

#include "fakeHttpServer.h"
#include "fakeTwitter.h"
#include "outputCapture.h"
#include "platform/ownedFd.h"
#include "relayProcess.h"
#include "twitter_api/recordFramer.h"
#include "twitter_api/userStream.h"

using namespace std::chrono_literals;

namespace {

// The next message, or nullopt once the stream has ended for good.
std::optional<StreamMessage> next(UserStream& stream) {
  StreamMessage message;
  if (!stream.take(message)) return std::nullopt;
  return message;
}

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

// Whether `logged` holds a log line matching each of `patterns` (the message
// after the time stamp), in this order.
::testing::AssertionResult loggedInOrder(const std::string& logged,
                                         const std::vector<std::string>& patterns) {
  auto from = logged.cbegin();
  for (const std::string& pattern : patterns) {
    std::regex line("\\d{2}:\\d{2}:\\d{2} " + pattern + "\n");
    std::smatch found;
    if (!std::regex_search(from, logged.cend(), found, line)) {
      return ::testing::AssertionFailure() << "no line \"" << pattern << "\" in order in:\n"
                                           << logged;
    }
    from = found[0].second;
  }
  return ::testing::AssertionSuccess();
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// A server on 127.0.0.1 that answers whatever a connection sends first with
// plain HTTP, as a TLS client meets a server that does not speak TLS.
class PlainTextServer {
 public:
  PlainTextServer() : listening_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listening_.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listening_.get(), 8), 0);
    ::getsockname(listening_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { answerUntilShutDown(); });
  }
  ~PlainTextServer() {
    // Ends the blocked accept().
    ::shutdown(listening_.get(), SHUT_RDWR);
    thread_.join();
  }

  std::string httpsBase() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void answerUntilShutDown() {
    for (;;) {
      OwnedFd connection(::accept(listening_.get(), nullptr, nullptr));
      if (!connection) return;
      char hello[4096];
      if (::recv(connection.get(), hello, sizeof hello, 0) <= 0) continue;
      constexpr std::string_view kAnswer = "HTTP/1.1 400 Bad Request\r\n\r\n";
      // A failed send only means the client left first.
      (void)::send(connection.get(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    }
  }

  OwnedFd listening_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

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
    while (std::optional<StreamMessage> m = next(stream)) {
      if (m->kind == StreamKind::kDirectMessage) texts.push_back(m->directMessage.text);
    }
    return texts;
  }

  // The next message that is not a failure.
  static StreamMessage takeDelivered(UserStream& stream) {
    for (;;) {
      std::optional<StreamMessage> m = next(stream);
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
  while (std::optional<StreamMessage> m = next(*stream)) kinds.push_back(m->kind);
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
  EXPECT_FALSE(next(*stream));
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
      streamingAttempt({writeBytes(std::string(RecordFramer::kMaxRecordWithCrLf, 'x'))}),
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
  std::optional<StreamMessage> first = next(*stream);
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
  OutputCapture logged(STDERR_FILENO);
  auto stream = open(settings);
  std::vector<std::string> texts = takeTextsUntilClosed(*stream);
  EXPECT_TRUE(texts.empty());
  EXPECT_LE(twitter.streamRequests().size(), 2u);
  stream->stop();
  EXPECT_TRUE(loggedInOrder(logged.text(), {"User stream: gave up after 0 s of failed attempts "
                                            "\\(status 503\\); the stream has ended for good"}));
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
    EXPECT_FALSE(next(*opened.stream)) << c.state;
  }
}

TEST_F(UserStreamTest, LogsEveryEndAndFailedAttemptWithTheWaitThatFollows) {
  StreamSettings settings = quickSettings();
  settings.stallLimit = 300ms;
  std::string dm = dmRecord("gina", "hi", kWhen);
  twitter.queueStreamAttempts({
      refusedAttempt(503),
      refusedAttempt(429),
      streamingAttempt({writeRecord(dm), endStream()}),
      streamingAttempt({writeRecord(dm), writeBytes(dm.substr(0, 30)), dropStream()}),
      streamingAttempt({writeRecord(dm), holdStream()}),
      streamingAttempt(
          {writeRecord(dm), writeBytes(std::string(RecordFramer::kMaxRecordWithCrLf, 'x'))}),
      refusedAttempt(401),
  });
  OutputCapture logged(STDERR_FILENO);
  auto stream = open(settings);
  EXPECT_EQ(takeTextsUntilClosed(*stream).size(), 4u);
  stream->stop();

  const std::string wait = R"(\d+\.\d{3} s)";
  const std::string reconnecting = R"(; reconnecting in 0\.250 s)";
  EXPECT_TRUE(loggedInOrder(
      logged.text(),
      {"User stream: attempt answered with status 503; next attempt in " + wait,
       "User stream: attempt answered with status 429; next attempt in " + wait,
       R"(User stream: connection ended \(body ended\))" + reconnecting,
       R"(User stream: connection ended \(read failed: GET \S+/1\.1/user\.json: .+\))" +
           reconnecting,
       R"(User stream: connection ended \(stalled: no byte for 0\.300 s\))" + reconnecting,
       R"(User stream: connection ended \(a record over the 1048576-byte limit was dropped\))" +
           reconnecting,
       "User stream: refused with status 401; the stream has ended for good"}));
}

TEST_F(UserStreamTest, ALongOutageIsLoggedTenTimesThenOnceWhenAcceptedAgain) {
  twitter.queueStreamAttempts({streamingAttempt({writeRecord(dmRecord("erin", "back", kWhen))})});
  twitter.streamServer().stopListening();
  StreamSettings settings = quickSettings();
  settings.network.increment = 0ns;  // Every 10 ms, for as long as it takes.
  OutputCapture logged(STDERR_FILENO);
  auto stream = open(settings);
  for (int failed = 0; failed < 30; ++failed) {
    std::optional<StreamMessage> m = next(*stream);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->kind, StreamKind::kFailure);
  }
  twitter.streamServer().resumeListening();
  EXPECT_EQ(takeDelivered(*stream).directMessage.text, "back");
  stream->stop();

  std::string text = logged.text();
  EXPECT_EQ(countOf(text, " User stream: attempt failed: "), 10u) << text;
  EXPECT_TRUE(loggedInOrder(text, {R"(User stream: attempt failed: GET http://127\.0\.0\.1:\d+/)"
                                   R"(1\.1/user\.json: .+; next attempt in 0\.010 s)",
                                   R"(User stream: connection accepted again after \d+ )"
                                   "failed attempts"}));
}

TEST_F(UserStreamTest, AServerThatAcceptsAndDropsAtOnceIsCollapsedToo) {
  // Each connection sends only a keep-alive before it ends: no record, so
  // the ends add up like failed attempts instead of a line every 250 ms.
  constexpr int kDrops = 13;
  std::vector<StreamAttempt> attempts;
  for (int i = 0; i < kDrops; ++i)
    attempts.push_back(streamingAttempt({writeBytes("\r\n"), endStream()}));
  attempts.push_back(streamingAttempt({writeRecord(dmRecord("erin", "settled", kWhen))}));
  twitter.queueStreamAttempts(std::move(attempts));
  OutputCapture logged(STDERR_FILENO);
  auto stream = open();
  EXPECT_EQ(takeDelivered(*stream).directMessage.text, "settled");
  stream->stop();

  std::string text = logged.text();
  EXPECT_EQ(countOf(text, " User stream: connection ended (body ended); reconnecting in "), 10u)
      << text;
  EXPECT_TRUE(loggedInOrder(text, {"User stream: connection accepted again after 13 failed "
                                   "attempts"}))
      << text;
}

TEST_F(UserStreamTest, ATlsFailureIsLoggedAsSuchAndRetried) {
  PlainTextServer plain;
  TwitterClient target = client();
  target.streamBase = plain.httpsBase() + "1.1/";
  OutputCapture logged(STDERR_FILENO);
  UserStream::Opened opened = UserStream::open(target, quickSettings());
  ASSERT_TRUE(opened.stream);
  for (int failed = 0; failed < 2; ++failed) {
    std::optional<StreamMessage> m = next(*opened.stream);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, StreamKind::kFailure);
  }
  opened.stream->stop();
  EXPECT_TRUE(loggedInOrder(logged.text(), {R"(User stream: attempt failed in TLS: GET https://)"
                                            R"(127\.0\.0\.1:\d+/1\.1/user\.json: .+; next )"
                                            R"(attempt in 0\.010 s)"}));
}

TEST_F(UserStreamTest, AfterAnAcceptedConnectionReconnectsAtOnceWhateverCameBefore) {
  StreamSettings settings = quickSettings();
  settings.normal.initialInterval = 4s;  // A first wait of 2 to 6 s.
  twitter.queueStreamAttempts({
      refusedAttempt(503),
      streamingAttempt({writeRecord(dmRecord("hal", "one", kWhen)), endStream()}),
      streamingAttempt({writeRecord(dmRecord("hal", "two", kWhen))}),
  });
  auto stream = open(settings);
  EXPECT_EQ(takeDelivered(*stream).directMessage.text, "one");
  EXPECT_EQ(takeDelivered(*stream).directMessage.text, "two");
  stream->stop();
  std::vector<std::chrono::steady_clock::time_point> times = twitter.streamAttemptTimes();
  ASSERT_EQ(times.size(), 3u);
  EXPECT_GE(times[1] - times[0], 2s);
  EXPECT_GE(times[2] - times[1], 250ms);
  EXPECT_LT(times[2] - times[1], 1500ms);
}

TEST_F(UserStreamTest, ADirectMessageOfTenThousandEmojiArrivesWhole) {
  std::string emoji;
  for (int i = 0; i < 10000; ++i) emoji += "\xF0\x9F\x98\x80";
  // Twitter escapes each one as a surrogate pair: twelve bytes on the wire.
  std::string record = nlohmann::json::parse(dmRecord("ivy", emoji, kWhen)).dump(-1, ' ', true);
  ASSERT_GT(record.size(), 120000u);
  twitter.queueStreamAttempts({streamingAttempt(
      {writeRecord(record), writeRecord(dmRecord("ivy", "the one after", kWhen))})});
  twitter.setAfterScript(AfterScript::kRefuseWith401);
  auto stream = open();
  EXPECT_EQ(takeDelivered(*stream).directMessage.text, emoji);
  EXPECT_EQ(takeDelivered(*stream).directMessage.text, "the one after");
  EXPECT_EQ(twitter.streamRequests().size(), 1u);
  stream->stop();
}

TEST(UserStreamOpen, RefusesAnAddressThatCannotBeUsed) {
  TwitterClient client{{}, "http://127.0.0.1:1/1.1/", "notascheme:/1.1/"};
  UserStream::Opened opened = UserStream::open(client);
  EXPECT_FALSE(opened.stream);
  EXPECT_NE(opened.failure.find("GET notascheme:/1.1/user.json: "), std::string::npos)
      << opened.failure;
}

}  // namespace
