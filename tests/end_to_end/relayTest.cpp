// The built relay end to end, against the stand-in homeserver and Twitter.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "consoleText.h"
#include "fakeHomeserver.h"
#include "fakeTwitter.h"
#include "relayProcess.h"

using namespace std::chrono_literals;

namespace {

const char* kWhen = "Mon Dec 21 09:00:00 +0000 2026";
constexpr auto kBound = 20s;

std::string tokenLineAndTwitterHeading(bool tokenShown) {
  return "matrix token: " + cyan(tokenShown ? "********" : "") + "\n" +
         purple("------twitter------");
}

std::string twitterStagesThroughStartingStream() {
  return std::string(
             "twitterConfig.json read comlete\n"
             "connecting to twitter api --> connection successful\n") +
         "username: " + cyan("Wren Owner @wrenowner") + "Email " + red("owner@example.org") +
         "Location: " + red("Lisbon") +
         "user created on: " + cyan("Mon Jan 02 10:00:00 +0000 2012") + "\n" +
         purple("------starting to listen------") + "Starting Stream...\n";
}

std::string forwardedEcho(const DeliveredEvent& event, const std::string& text) {
  return green(event.txnId) + R"({"event_id":")" + event.eventId + "\"}\n" + kWhen +
         "\nreceived DM sent to Matrix: " + green(text);
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    writeMatrixConfig(dir, matrixSettingsFor(homeserver));
    writeTwitterConfig(dir, twitterSettingsFor(twitter));
  }
  void TearDown() override {
    if (!relay) return;
    std::vector<std::string> secrets{homeserver.account().password,
                                     homeserver.account().accessToken,
                                     twitter.keys().consumerSecret, twitter.keys().accessToken,
                                     twitter.keys().accessTokenSecret};
    expectNoSecrets(relay->stdoutText(), secrets, "standard output");
    expectNoSecrets(relay->stderrText(), secrets, "standard error");
    for (const TwitterRequest& r : twitter.streamRequests()) {
      EXPECT_TRUE(r.oauth.passed) << r.oauth.problem;
    }
  }

  void start() { relay = std::make_unique<RelayProcess>(dir.path()); }

  // Ends a relay whose stream has ended by itself with `sig` and checks the
  // orderly stop: the signal's log line last after the stream's own, the last
  // console line and status 0.
  void stopInOrder(int sig, const char* logged) {
    ASSERT_TRUE(relay->waitUntilAwaitingSignal(kBound));
    relay->signal(sig);
    std::optional<ProcessEnd> end = relay->waitExit(kBound);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitCode, 0);
    std::string err = relay->stderrText();
    EXPECT_TRUE(std::regex_match(err, kLogLines)) << err;
    std::string last = std::string(" ") + logged + "\n";
    EXPECT_TRUE(err.ends_with(last)) << err;
    std::string out = relay->stdoutText();
    EXPECT_EQ(out.substr(out.size() - 19), "Stopping Stream...\n") << out;
  }

  TempDir dir;
  FakeHomeserver homeserver;
  FakeTwitter twitter;
  std::unique_ptr<RelayProcess> relay;
};

TEST_F(Relay, StartsUpExactlyAndDiesAtOnceBySigtermWhileListening) {
  start();
  ASSERT_TRUE(relay->waitForStdout("Starting Stream...\n", kBound)) << relay->stdoutText();
  ASSERT_TRUE(twitter.waitForStreamAttempts(1, kBound));
  EXPECT_EQ(relay->stdoutText(), bannerThroughMatrixHeading() + tokenLineAndTwitterHeading(true) +
                                     twitterStagesThroughStartingStream());
  ASSERT_EQ(twitter.apiRequests().size(), 1u);
  EXPECT_TRUE(twitter.apiRequests()[0].oauth.passed) << twitter.apiRequests()[0].oauth.problem;

  relay->signal(SIGTERM);
  std::optional<ProcessEnd> end = relay->waitExit(kBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->termSignal, SIGTERM);
  EXPECT_EQ(relay->stderrText(), "");
  EXPECT_EQ(relay->stdoutText().find("Stopping Stream..."), std::string::npos);
}

TEST_F(Relay, ForwardsDirectMessagesFromOthersOnly) {
  twitter.queueStreamAttempts({streamingAttempt({
      writeBytes("\r\n\r\n"),
      writeRecord(dmRecord("alice", "hello \"relay\"\nfrom alice", kWhen)),
      writeRecord(dmRecord(kOwnerScreenName, "my own message", kWhen)),
      writeRecord(tweetRecord("alice", "just a tweet", kWhen)),
      writeRecord(eventRecord("follow", "alice", "wrenowner")),
      writeRecord(deleteRecord(1234, "alice")),
      writeRecord(dmRecord("WrenOwner", "same name in other letters", kWhen)),
      writeRecord(dmRecord("bob", "caf\xc3\xa9 \xe2\x98\x83", kWhen)),
      endStream(),
  })});
  twitter.setAfterScript(AfterScript::kRefuseWith401);
  start();
  ASSERT_TRUE(homeserver.waitForEvents(3, kBound)) << relay->stdoutText();
  stopInOrder(SIGINT, "interrupt");

  std::vector<DeliveredEvent> events = homeserver.events();
  ASSERT_EQ(events.size(), 3u);
  const char* texts[] = {"hello \"relay\"\nfrom alice", "same name in other letters",
                         "caf\xc3\xa9 \xe2\x98\x83"};
  const char* senders[] = {"alice", "WrenOwner", "bob"};
  std::string forwarded;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].body,
              std::string("[NEW DM] - at ") + kWhen + "\n@" + senders[i] + ": " + texts[i]);
    EXPECT_EQ(events[i].msgtype, "m.text");
    EXPECT_EQ(events[i].roomId, "!wren:localhost");
    forwarded += forwardedEcho(events[i], texts[i]);
  }
  EXPECT_EQ(relay->stdoutText(), bannerThroughMatrixHeading() + tokenLineAndTwitterHeading(true) +
                                     twitterStagesThroughStartingStream() + forwarded +
                                     "Stopping Stream...\n");
  // The forwards share one connection; the room's /sync has its own.
  std::set<int> connections;
  for (const RecordedRequest& request : homeserver.requests()) {
    if (!request.path.ends_with("/sync")) connections.insert(request.connection);
  }
  EXPECT_EQ(connections.size(), 1u);
}

TEST_F(Relay, LogsInAtEveryStartWithoutASessionFile) {
  // Even a session file from a dm_events run beside it is left alone.
  std::string saved = R"({"server":")" + homeserver.baseUrl() +
                      R"(","user":"bot","device_id":"DEV","access_token":")" +
                      homeserver.currentToken() + "\"}\n";
  dir.write("matrixSession.json", saved);
  for (int run = 1; run <= 2; ++run) {
    start();
    ASSERT_TRUE(relay->waitForStdout("Starting Stream...\n", kBound)) << relay->stdoutText();
    relay->signal(SIGKILL);
    ASSERT_TRUE(relay->waitExit(kBound));
    EXPECT_EQ(homeserver.loginRequests().size(), static_cast<size_t>(run));
    EXPECT_EQ(homeserver.loginRequests().back().path, "/_matrix/client/r0/login");
    EXPECT_EQ(homeserver.loginDeviceIds().back(), "");
  }
  EXPECT_EQ(homeserver.whoamiRequests().size(), 0u);
  std::ifstream file(dir.path() / "matrixSession.json");
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), saved);
}

TEST_F(Relay, ARefusedStreamWaitsForASignalThenStopsInOrder) {
  static const struct {
    int sig;
    const char* logged;
  } cases[] = {{SIGINT, "interrupt"}, {SIGTERM, "terminated"}};
  for (const auto& c : cases) {
    FakeTwitter refusing;
    refusing.setAfterScript(AfterScript::kRefuseWith401);
    writeTwitterConfig(dir, twitterSettingsFor(refusing));
    start();
    ASSERT_TRUE(refusing.waitForStreamAttempts(1, kBound));
    stopInOrder(c.sig, c.logged);
    std::string out = relay->stdoutText();
    EXPECT_EQ(out.substr(out.find("Starting Stream...\n")),
              "Starting Stream...\nStopping Stream...\n")
        << c.logged;
    EXPECT_EQ(refusing.streamRequests().size(), 1u);
    EXPECT_NE(relay->stderrText().find(
                  " User stream: refused with status 401; the stream has ended for good\n"),
              std::string::npos)
        << relay->stderrText();
  }
}

TEST_F(Relay, WaitsOutOneOverloadThenDelivers) {
  twitter.queueStreamAttempts(
      {refusedAttempt(503), streamingAttempt({writeRecord(dmRecord("carol", "patience", kWhen))})});
  start();
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound));
  std::vector<std::chrono::steady_clock::time_point> attempts = twitter.streamAttemptTimes();
  ASSERT_EQ(attempts.size(), 2u);
  auto waited = attempts[1] - attempts[0];
  // The first delay of the normal schedule lies between half and one and a
  // half of its 5 s interval.
  EXPECT_GE(waited, 2500ms);
  EXPECT_LE(waited, 8500ms);
  EXPECT_EQ(homeserver.events()[0].body,
            std::string("[NEW DM] - at ") + kWhen + "\n@carol: patience");
}

TEST_F(Relay, ADroppedConnectionIsReplacedAndLaterMessagesArrive) {
  std::string half = dmRecord("dave", "cut off", kWhen);
  half.resize(half.size() / 2);
  twitter.queueStreamAttempts({
      streamingAttempt(
          {writeRecord(dmRecord("dave", "before", kWhen)), writeBytes(half), dropStream()}),
      streamingAttempt({writeRecord(dmRecord("dave", "after", kWhen))}),
  });
  start();
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << relay->stderrText();
  std::vector<DeliveredEvent> events = homeserver.events();
  EXPECT_NE(events[0].body.find("@dave: before"), std::string::npos);
  EXPECT_NE(events[1].body.find("@dave: after"), std::string::npos);
  EXPECT_EQ(twitter.streamRequests().size(), 2u);
}

TEST_F(Relay, EchoesOutsideTextWithoutTerminalControlsAndForwardsItAsItIs) {
  const std::string text =
      "\x1b]0;owned\x07hi\x1b[2J\rfake line\xc2\x9b"
      "31m\ttab\nend\x7f";
  const std::string when = "Mon Dec 21 09:00:00 +0000 2026\x1b[8m";
  const std::string fffd = "\xef\xbf\xbd";
  twitter.queueStreamAttempts({streamingAttempt({writeRecord(dmRecord("mallory", text, when))})});
  start();
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay->stdoutText();
  // The whole coloured line, its closing reset included, before the transcript is compared.
  ASSERT_TRUE(relay->waitForStdout("\nend" + fffd + "\n\x1b[0m", kBound)) << relay->stdoutText();
  DeliveredEvent event = homeserver.events()[0];
  EXPECT_EQ(event.body, "[NEW DM] - at " + when + "\n@mallory: " + text);
  std::string out = relay->stdoutText();
  EXPECT_EQ(out.substr(out.find(green(event.txnId))),
            green(event.txnId) + R"({"event_id":")" + event.eventId + "\"}\n" +
                "Mon Dec 21 09:00:00 +0000 2026" + fffd + "[8m\n" + "received DM sent to Matrix: " +
                green(fffd + "]0;owned" + fffd + "hi" + fffd + "[2J" + fffd + "fake line" + fffd +
                      "31m\ttab\nend" + fffd));
}

class RelayStartUp : public ::testing::Test {
 protected:
  // The relay ended by itself with `status` after one log line holding `logged`.
  static void expectEndedAfterOneLogLine(RelayProcess& relay, int status, std::string_view logged) {
    std::optional<ProcessEnd> end = relay.waitExit(kBound);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitCode, status);
    std::string err = relay.stderrText();
    EXPECT_TRUE(std::regex_match(err, kLogLine)) << err;
    EXPECT_NE(err.find(logged), std::string::npos) << err;
  }

  TempDir dir;
};

TEST_F(RelayStartUp, WithoutSettingsFilesReportsThemAndEndsAfterTheLogin) {
  RelayProcess relay(dir.path());
  expectEndedAfterOneLogLine(relay, 1, " POST /_matrix/client/r0/login: ");
  EXPECT_EQ(relay.stdoutText(), bannerThroughMatrixHeading() +
                                    "error: open matrixConfig.json: No such file or directory\n");
}

TEST_F(RelayStartUp, ARefusedAccountCheckLogsTwitterReasonBeforeTheEmptySummary) {
  FakeHomeserver homeserver;
  writeMatrixConfig(dir, matrixSettingsFor(homeserver));
  FakeTwitter twitter;
  TwitterSettings settings = twitterSettingsFor(twitter);
  settings.keys.accessTokenSecret = "a-wrong-access-token-secret";
  writeTwitterConfig(dir, settings);
  RelayProcess relay(dir.path());
  ASSERT_TRUE(twitter.waitForStreamAttempts(1, kBound));
  ASSERT_TRUE(relay.waitForStderr("\n", kBound));
  std::string logged = logMessages(relay.stderrText());
  EXPECT_EQ(logged.substr(0, logged.find('\n') + 1),
            "account check failed: status 401: Could not authenticate you.\n");
  std::string out = relay.stdoutText();
  EXPECT_NE(out.find("username: " + cyan(" @") + "user created on: " + cyan("")), std::string::npos)
      << out;
  expectNoSecrets(relay.stderrText(),
                  {settings.keys.accessTokenSecret, twitter.keys().consumerSecret},
                  "standard error");
}

TEST_F(RelayStartUp, ASettingsFileThatIsAFifoIsRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo((dir.path() / "matrixConfig.json").c_str(), 0600), 0);
  RelayProcess relay(dir.path());
  expectEndedAfterOneLogLine(relay, 1, " POST /_matrix/client/r0/login: ");
  EXPECT_EQ(relay.stdoutText(),
            bannerThroughMatrixHeading() + "error: read matrixConfig.json: not a regular file\n");
}

TEST_F(RelayStartUp, ASettingsFileThatIsNoJsonObjectIsLoggedWithoutItsContent) {
  dir.write("matrixConfig.json",
            "{\n  \"user\": \"bot\",\n  \"password\": \"a-made-up-password\n\"\n}\n");
  RelayProcess relay(dir.path());
  ASSERT_TRUE(relay.waitExit(kBound));
  std::string logged = logMessages(relay.stderrText());
  std::string expected =
      "matrixConfig.json is not a JSON object, so it sets nothing: parse error at line 4, column "
      "0: "
      "syntax error";
  EXPECT_EQ(logged.substr(0, expected.size()), expected) << logged;
  EXPECT_NE(logged.find("\nPOST /_matrix/client/r0/login: "), std::string::npos) << logged;
  expectNoSecrets(relay.stderrText(), {"a-made-up-password", "a-made-up"}, "standard error");
  EXPECT_EQ(relay.stdoutText(), bannerThroughMatrixHeading());
}

TEST_F(RelayStartUp, AnUnreachableHomeserverEndsWithStatusOne) {
  FakeHomeserver homeserver;
  MatrixSettings settings = matrixSettingsFor(homeserver);
  settings.server = "http://127.0.0.1:1";
  writeMatrixConfig(dir, settings);
  RelayProcess relay(dir.path());
  expectEndedAfterOneLogLine(relay, 1, " POST http://127.0.0.1:1/_matrix/client/r0/login: ");
  EXPECT_EQ(relay.stdoutText(), bannerThroughMatrixHeading());
  expectNoSecrets(relay.stderrText(), {settings.password}, "standard error");
}

TEST_F(RelayStartUp, ARefusedLoginGoesOnWithAnEmptyToken) {
  FakeHomeserver homeserver;
  MatrixSettings settings = matrixSettingsFor(homeserver);
  settings.password = "not the password";
  writeMatrixConfig(dir, settings);
  FakeTwitter twitter;
  writeTwitterConfig(dir, twitterSettingsFor(twitter));
  RelayProcess relay(dir.path());
  ASSERT_TRUE(relay.waitForStdout("Starting Stream...\n", kBound)) << relay.stdoutText();
  EXPECT_EQ(relay.stdoutText(), bannerThroughMatrixHeading() + tokenLineAndTwitterHeading(false) +
                                    twitterStagesThroughStartingStream());
  EXPECT_EQ(relay.stderrText(), "");
  expectNoSecrets(relay.stdoutText(), {settings.password}, "standard output");
}

TEST_F(RelayStartUp, AStreamAddressThatCannotBeUsedEndsWithStatusOne) {
  FakeHomeserver homeserver;
  writeMatrixConfig(dir, matrixSettingsFor(homeserver));
  FakeTwitter twitter;
  TwitterSettings settings = twitterSettingsFor(twitter);
  settings.streamEndpoint = "ftp://127.0.0.1/";
  writeTwitterConfig(dir, settings);
  RelayProcess relay(dir.path());
  expectEndedAfterOneLogLine(relay, 1, " GET ftp://127.0.0.1/1.1/user.json: ");
  std::string out = relay.stdoutText();
  EXPECT_EQ(out.substr(out.size() - 19), "Starting Stream...\n") << out;
}

TEST_F(RelayStartUp, ALoginRedirectedAwayFromTheHomeserverEndsWithStatusOne) {
  FakeHomeserver homeserver;
  FakeHttpServer elsewhere([](const RecordedRequest&, ResponseWriter& writer) {
    writer.respond(200, R"({"access_token":"from-elsewhere"})");
  });
  homeserver.overrideLoginAnswer(redirectTo(307, elsewhere.baseUrl() + "/_matrix/client/r0/login"));
  writeMatrixConfig(dir, matrixSettingsFor(homeserver));
  RelayProcess relay(dir.path());
  expectEndedAfterOneLogLine(relay, 1,
                             " POST " + homeserver.baseUrl() +
                                 "/_matrix/client/r0/login: status 307, redirect to another "
                                 "origin not followed\n");
  EXPECT_EQ(relay.stdoutText(), bannerThroughMatrixHeading());
  // The password never went there.
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(homeserver.loginRequests().size(), 1u);
}

TEST_F(RelayStartUp, UserInfoInAnUnreachableServerIsMasked) {
  FakeHomeserver homeserver;
  MatrixSettings settings = matrixSettingsFor(homeserver);
  settings.server = "http://wren:made-up-userinfo-password@127.0.0.1:1";
  writeMatrixConfig(dir, settings);
  RelayProcess relay(dir.path());
  expectEndedAfterOneLogLine(relay, 1, " POST http://***@127.0.0.1:1/_matrix/client/r0/login: ");
  expectNoSecrets(relay.stderrText(), {"made-up-userinfo-password", settings.password},
                  "standard error");
}

}  // namespace
