// The built relay under faults: nothing it could deliver is lost or doubled.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fakeHomeserver.h"
#include "fakeTwitter.h"
#include "relayProcess.h"

using namespace std::chrono_literals;

namespace {

// The relay must copy this stamp into the Matrix message unchanged, so the expected bodies are
// built from the same constant.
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
    // The exact count catches both a lost and a doubled message, and it guards the indexing below.
    // A failed assertion here leaves only this helper, and the calling test runs on.
    std::vector<DeliveredEvent> events = homeserver.events();
    ASSERT_EQ(events.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(events[i].body, std::string("[NEW DM] - at ") + kWhen + "\n@alice: " + textOf(i));
    }
  }

  // Refused attempts are included, so this counts tries and not deliveries: eight messages with
  // one 401 among them give nine entries.
  std::vector<RecordedRequest> sends() const {
    std::vector<RecordedRequest> found;
    for (const RecordedRequest& r : homeserver.requests()) {
      if (r.method == "PUT") found.push_back(r);
    }
    return found;
  }

  // Waits until the last message sent has been logged as not delivered.
  bool waitForLastNotDelivered(const RelayProcess& relay) const {
    // The sends are read once, before the wait, and a later one would not be looked for. Callers
    // therefore wait for the last message's console echo first.
    std::vector<RecordedRequest> put = sends();
    if (put.empty()) return false;
    return relay.waitForStderr(
        put.back().target + ": status 401 M_UNKNOWN_TOKEN; the message was not delivered\n", 30s);
  }

  // Standard error without the time stamps, one entry per log line.
  static std::vector<std::string> logMessages(const RelayProcess& relay) {
    std::vector<std::string> messages;
    std::string log = relay.stderrText();
    // Only text up to a newline counts, so a line still being written is left out. The first 20
    // characters of each line are cut as its time stamp, which means that every line must be at
    // least that long.
    for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos;
         start = end + 1) {
      messages.push_back(log.substr(start + 20, end - start - 20));
    }
    return messages;
  }

  // The search moves on by one character after each match. The count comes back as text, so
  // callers compare it with a string such as "1".
  static std::string echoCount(const std::string& console, std::string_view text) {
    size_t count = 0;
    for (size_t at = 0; (at = console.find(text, at)) != std::string::npos; ++at) ++count;
    return std::to_string(count);
  }

  void expectNoSecretsIn(const RelayProcess& relay) {
    // Every token the stand-in issues begins with the account's token.
    std::vector<std::string> secrets{homeserver.account().password,
                                     homeserver.account().accessToken};
    expectNoSecrets(relay.stdoutText(), secrets, "standard output");
    expectNoSecrets(relay.stderrText(), secrets, "standard error");
  }

  // The range is half open: a burst from 0 to 3 holds messages 0, 1 and 2, and one from 3 to 12
  // carries on without a gap or a repeat.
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
  // The temporary vector lives until the loop ends, so its steps can be moved out.
  for (StreamStep& s : burst(3, 12)) steps.push_back(std::move(s));
  twitter.queueStreamAttempts({streamingAttempt(std::move(steps))});
  RelayProcess relay(dir.path());
  // The first three must have arrived before the outage starts, so that exactly the nine held
  // messages fall into it.
  ASSERT_TRUE(homeserver.waitForEvents(3, 20s));

  // The homeserver stops listening before the stream is released. In the other order some of the
  // nine could slip through before the outage.
  homeserver.stopListening();
  twitter.releaseHeldStreams();
  // This proves that a send has really failed before the homeserver comes back. Otherwise the test
  // could pass without any retry.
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
  // Eight messages and two refused attempts make ten. A higher number would mean that a message
  // was repeated without need.
  EXPECT_EQ(homeserver.sendAttempts(), 10);
}

TEST_F(RelayUnderFaults, AStreamResetInTheMiddleOfRecordsSeveralTimes) {
  std::vector<StreamAttempt> attempts;
  int next = 0;
  for (int round = 0; round < 4; ++round) {
    std::vector<StreamStep> steps = burst(next, next + 3);
    next += 3;
    // Only the first third of this record is sent before the drop. The relay must throw the
    // fragment away with the connection: joined to the next stream's first bytes, it would spoil a
    // good record.
    std::string cut = dmRecord("alice", "never delivered", kWhen);
    steps.push_back(writeBytes(cut.substr(0, cut.size() / 3)));
    steps.push_back(dropStream());
    attempts.push_back(streamingAttempt(std::move(steps)));
  }
  // Four rounds of three messages and this last attempt make 15, numbered 0 to 14.
  attempts.push_back(streamingAttempt(burst(next, next + 3)));
  next += 3;
  twitter.queueStreamAttempts(std::move(attempts));
  RelayProcess relay(dir.path());
  ASSERT_TRUE(homeserver.waitForEvents(next, 30s)) << relay.stderrText();
  expectDeliveredOnceInOrder(next);
  // One request for each scripted attempt: the first connection and one reconnection after each of
  // the four drops.
  EXPECT_EQ(twitter.streamRequests().size(), 5u);
}

TEST_F(RelayUnderFaults, ATokenThatExpiresInTheMiddleOfABurst) {
  // Messages 0 to 2 use up the three sends the first token is good for.
  homeserver.expireTokenAfter(3, true);
  twitter.queueStreamAttempts({streamingAttempt(burst(0, 8))});
  RelayProcess relay(dir.path());
  ASSERT_TRUE(relay.waitForStdout(textOf(7) + "\n", 30s)) << relay.stderrText();
  ASSERT_TRUE(relay.waitForStderr("logging in again\n", 30s)) << relay.stderrText();
  expectDeliveredOnceInOrder(8);
  // One login at the start and one after the expiry.
  EXPECT_EQ(homeserver.loginRequests().size(), 2u);

  // The fourth message met the 401 and was repeated under its own ID.
  std::vector<RecordedRequest> put = sends();
  // Eight messages and one repeat: entries 0 to 2 are accepted, 3 is refused, 4 repeats it, and 5
  // to 8 are the rest.
  ASSERT_EQ(put.size(), 9u);
  EXPECT_EQ(put[3].header("Authorization"), "Bearer " + homeserver.account().accessToken);
  EXPECT_EQ(put[4].header("Authorization"), "Bearer " + homeserver.currentToken());
  // The path ends in the transaction ID, by which a Matrix homeserver recognises a repeated send.
  // A new ID here could turn one message into two.
  EXPECT_EQ(put[4].target, put[3].target);
  EXPECT_EQ(put[4].body, put[3].body);
  EXPECT_EQ(homeserver.events()[3].request.target, put[3].target);
  EXPECT_EQ(logMessages(relay),
            (std::vector<std::string>{"PUT " + homeserver.baseUrl() + put[3].target +
                                      ": status 401 M_UNKNOWN_TOKEN; logging in again"}));
  std::string console = relay.stdoutText();
  // The repeated send must not echo its message a second time. The colour code and the newline tie
  // the match to the whole text of an echo.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(echoCount(console, "\x1b[32;1m" + textOf(i) + "\n"), "1") << textOf(i);
  }
  expectNoSecretsIn(relay);
}

TEST_F(RelayUnderFaults, AWrongPasswordAfterExpiryGivesTheMessageUpAndGoesOn) {
  // Messages 0 and 1 get through on the first token, and messages 2 and 3 meet the 401.
  homeserver.expireTokenAfter(2, false);
  std::vector<StreamStep> steps = burst(0, 4);
  steps.push_back(holdStream());
  twitter.queueStreamAttempts({streamingAttempt(std::move(steps))});
  RelayProcess relay(dir.path());
  // The password changes once the relay has logged in at start.
  ASSERT_TRUE(relay.waitForStdout("matrix token: ", 30s));
  homeserver.changePassword("changed on the server");
  ASSERT_TRUE(relay.waitForStdout("received DM sent to Matrix: \x1b[32;1mmessage 3", 30s))
      << relay.stderrText();
  ASSERT_TRUE(waitForLastNotDelivered(relay)) << relay.stderrText();

  expectDeliveredOnceInOrder(2);
  // The start and one failed attempt. Message 3 must not cause a third login, as it comes within a
  // minute of the failure.
  EXPECT_EQ(homeserver.loginRequests().size(), 2u);
  std::vector<RecordedRequest> put = sends();
  // Neither refused message is sent again, because a repeat needs a new token: four messages, four
  // sends.
  ASSERT_EQ(put.size(), 4u);
  std::string login = "POST " + homeserver.baseUrl() + "/_matrix/client/r0/login: ";
  std::string third = "PUT " + homeserver.baseUrl() + put[2].target + ": ";
  std::string fourth = "PUT " + homeserver.baseUrl() + put[3].target + ": ";
  // Message 2 leaves three lines: its 401, the refused login and the loss. Message 3 leaves two,
  // because its login is skipped. The full comparison also rules out any line beyond these five.
  EXPECT_EQ(logMessages(relay),
            (std::vector<std::string>{
                third + "status 401 M_UNKNOWN_TOKEN; logging in again",
                login + "status 403 M_FORBIDDEN; no new access token, and no other login for a "
                        "minute",
                third + "status 401 M_UNKNOWN_TOKEN; the message was not delivered",
                fourth + "status 401 M_UNKNOWN_TOKEN; not logging in again within a minute of a "
                         "failed login",
                fourth + "status 401 M_UNKNOWN_TOKEN; the message was not delivered",
            }));
  // Still running, and still listening.
  EXPECT_FALSE(relay.waitExit(200ms));
  expectNoSecretsIn(relay);
}

TEST_F(RelayUnderFaults, TwoExpiriesWithinAMinuteCauseNoLoginStorm) {
  homeserver.expireTokenAfter(1, false);
  std::vector<StreamStep> steps = burst(0, 3);
  // This pause lets the test see the first recovery finished before it sets up the second expiry.
  steps.push_back(holdStream());
  for (StreamStep& s : burst(3, 7)) steps.push_back(std::move(s));
  steps.push_back(holdStream());
  twitter.queueStreamAttempts({streamingAttempt(std::move(steps))});
  RelayProcess relay(dir.path());
  ASSERT_TRUE(homeserver.waitForEvents(3, 30s)) << relay.stderrText();
  // The first expiry cost one login.
  EXPECT_EQ(homeserver.loginRequests().size(), 2u);

  // The second one meets a homeserver that rate-limits logins.
  homeserver.expireToken(true);
  homeserver.queueLoginAnswers({answerWith(
      429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too many logins","retry_after_ms":1000})")});
  twitter.releaseHeldStreams();
  ASSERT_TRUE(relay.waitForStdout("received DM sent to Matrix: \x1b[32;1mmessage 6", 30s))
      << relay.stderrText();
  ASSERT_TRUE(waitForLastNotDelivered(relay)) << relay.stderrText();
  // The start, the first expiry and the rate-limited attempt. Messages 3 to 6 share that one
  // attempt instead of making four.
  EXPECT_EQ(homeserver.loginRequests().size(), 3u);
  expectDeliveredOnceInOrder(3);
  std::vector<std::string> log = logMessages(relay);
  // The first expiry logs one line. Message 3 logs three: its 401, the failed login and the loss.
  // Messages 4, 5 and 6 log two each, the skipped login and the loss, which makes ten.
  ASSERT_EQ(log.size(), 1u + 3u + 3u * 2u) << relay.stderrText();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) {
                            return line.ends_with(
                                "not logging in again within a minute of a "
                                "failed login");
                          }),
            3);
  EXPECT_FALSE(relay.waitExit(200ms));
  expectNoSecretsIn(relay);
}

TEST_F(RelayUnderFaults, ARetryAfterHeaderAloneSetsTheWait) {
  // The body has no retry_after_ms, so the header is the only source of the wait. It counts in
  // seconds: 2 must become the 2000 ms in the log.
  homeserver.queueSendAnswers(
      {answerWith(429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too Many Requests"})",
                  {{"Content-Type", "application/json"}, {"Retry-After", "2"}})});
  twitter.queueStreamAttempts({streamingAttempt(burst(0, 1))});
  RelayProcess relay(dir.path());
  ASSERT_TRUE(homeserver.waitForEvents(1, 30s)) << relay.stderrText();
  ASSERT_TRUE(relay.waitForStderr("trying again in 2000 ms\n", 30s)) << relay.stderrText();
  std::vector<RecordedRequest> put = sends();
  ASSERT_EQ(put.size(), 2u);
  auto waited = put[1].receivedAt - put[0].receivedAt;
  // Without the header the first wait would be one second.
  EXPECT_GE(waited, 1900ms);
  EXPECT_LE(waited, 10s);
  // A line about a retry gives the status alone, even though the body has an error code. The code
  // appears in the lines for 401 and for sends given up.
  EXPECT_EQ(logMessages(relay),
            (std::vector<std::string>{"PUT " + homeserver.baseUrl() + put[0].target +
                                      ": status 429; trying again in 2000 ms"}));
}

TEST_F(RelayUnderFaults, EveryLoginCarriesTheDeviceIdWhenOneIsSet) {
  MatrixSettings settings = matrixSettingsFor(homeserver);
  settings.deviceId = "WRENRELAYBOT";
  // This replaces the file from the set-up and must happen before the relay starts.
  writeMatrixConfig(dir, settings);
  // Expiry after one message forces a second login, which must name the same device. A Matrix
  // login without a device ID creates a new device each time.
  homeserver.expireTokenAfter(1, true);
  twitter.queueStreamAttempts({streamingAttempt(burst(0, 2))});
  RelayProcess relay(dir.path());
  ASSERT_TRUE(homeserver.waitForEvents(2, 30s)) << relay.stderrText();
  std::vector<RecordedRequest> logins = homeserver.loginRequests();
  ASSERT_EQ(logins.size(), 2u);
  for (const RecordedRequest& login : logins) {
    // The body is compared byte for byte, tabs and line breaks included. The display name is sent
    // along with the device ID and is absent when no ID is set.
    EXPECT_EQ(login.body,
              "{\n\t\t\"type\":\"m.login.password\",\n\t\t\"user\":\"bot\",\n\t\t\"password\":"
              "\"made-up-matrix-password\",\n\t\t\"device_id\":\"WRENRELAYBOT\",\n\t\t"
              "\"initial_device_display_name\":\"wrenrelay\"\n\t}");
  }
  expectNoSecretsIn(relay);
}

TEST_F(RelayUnderFaults, WithoutADeviceIdTheLoginIsTheFiveLineBody) {
  twitter.queueStreamAttempts({streamingAttempt(burst(0, 1))});
  RelayProcess relay(dir.path());
  ASSERT_TRUE(homeserver.waitForEvents(1, 30s)) << relay.stderrText();
  std::vector<RecordedRequest> logins = homeserver.loginRequests();
  ASSERT_EQ(logins.size(), 1u);
  // The five lines are the two braces and the type, user and password. Neither the device ID nor
  // the display name may appear, not even as an empty member.
  EXPECT_EQ(logins[0].body,
            "{\n\t\t\"type\":\"m.login.password\",\n\t\t\"user\":\"bot\",\n\t\t\"password\":"
            "\"made-up-matrix-password\"\n\t}");
  EXPECT_EQ(homeserver.loginDeviceIds(), std::vector<std::string>{""});
}

TEST_F(RelayUnderFaults, UserInfoInTheServerAddressIsNeverLogged) {
  const std::string userInfoPassword = "made-up-userinfo-password";
  MatrixSettings settings = matrixSettingsFor(homeserver);
  std::string hostAndPort = settings.server.substr(std::string("http://").size());
  settings.server = "http://wren:" + userInfoPassword + "@" + hostAndPort;
  writeMatrixConfig(dir, settings);
  // A retried 503 and a 404 for the first two messages, a dead token for the third.
  homeserver.queueSendAnswers({answerWith(503, R"({"errcode":"M_UNKNOWN"})"),
                               answerWith(404, R"({"errcode":"M_NOT_FOUND"})")});
  homeserver.expireTokenAfter(1, false);
  twitter.queueStreamAttempts({streamingAttempt(burst(0, 3))});
  RelayProcess relay(dir.path());
  // Message 0 arrives on its second try, message 1 is given up after the 404, and message 2
  // arrives after the new login. That makes two events out of three messages.
  ASSERT_TRUE(homeserver.waitForEvents(2, 30s)) << relay.stderrText();
  ASSERT_TRUE(relay.waitForStdout(textOf(2) + "\n", 30s)) << relay.stderrText();
  ASSERT_TRUE(relay.waitForStderr("logging in again\n", 30s)) << relay.stderrText();

  std::vector<std::string> log = logMessages(relay);
  const char* endings[] = {"status 503; trying again in 1000 ms",
                           "status 404 M_NOT_FOUND; the message was not delivered",
                           "status 401 M_UNKNOWN_TOKEN; logging in again"};
  // The sizes must match before the loop, which uses one index for both lists.
  ASSERT_EQ(log.size(), std::size(endings)) << relay.stderrText();
  for (size_t i = 0; i < log.size(); ++i) {
    // The user name is hidden along with the password, while host and port stay readable so that
    // the log still tells which server answered.
    EXPECT_TRUE(log[i].starts_with("PUT http://***@" + hostAndPort + "/_matrix/")) << log[i];
    EXPECT_TRUE(log[i].ends_with(endings[i])) << log[i];
  }
  // The shared check knows only the account's password and token, so this password has to be
  // searched for separately.
  expectNoSecrets(relay.stderrText(), {userInfoPassword}, "standard error");
  expectNoSecrets(relay.stdoutText(), {userInfoPassword}, "standard output");
  expectNoSecretsIn(relay);
}

}  // namespace
