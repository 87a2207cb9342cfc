// The built relay end to end in an intake with a cursor (dm_events), for what
// the Matrix side owes it: a room or account at fault holds the messages, a
// server without r0 gets v3, the session and its device survive a restart
// and a soft logout, Retry-After dates are waited, reflected secrets masked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "consoleText.h"
#include "fakeHomeserver.h"
#include "fakeXApi.h"
#include "matrix.h"
#include "platform/decimalNumber.h"
#include "platform/unixTime.h"
#include "relayProcess.h"
#include "twitterDmEvents.h"
#include "twitter_api/dmEvents.h"

using namespace std::chrono_literals;

namespace {

// Limits one wait, not a whole test. waitForCursor below, for example, returns as soon as the file
// matches and spends the full 20 s just when it fails.
constexpr auto kBound = 20s;

// The search resumes one character after the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa". An empty part would match at each position, text.size() + 1 times.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A file that is missing or cannot be opened gives an empty string, not an error. waitForCursor
// relies on this when it polls before the relay has written anything.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

class MatrixDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    writeMatrixConfig(dir, matrixSettingsFor(homeserver));
    writeTwitterConfig(dir, twitterSettingsFor(api));
    // The cursor names a message that already exists, so the tests expect just the messages they
    // add later to be forwarded.
    writeCursor(api.addMessage("alice", "already forwarded"));
  }
  void TearDown() override {
    std::vector<std::string> secrets = standinSecretsOf(homeserver, api.keys());
    expectQuietRuns(runs, secrets);
  }

  // The process sits behind a unique_ptr so that the returned reference stays valid when a later
  // start() makes the vector grow: tests go on using first after second has started.
  RelayProcess& start() {
    runs.push_back(std::make_unique<RelayProcess>(dir.path()));
    return *runs.back();
  }
  // SIGKILL cannot be caught, so the relay saves nothing on its way out and the next run finds
  // just what was already on disk. The exit is awaited because that next run uses the same
  // directory. A failed ASSERT here leaves this helper, not the calling test.
  static void kill(RelayProcess& relay) {
    relay.signal(SIGKILL);
    ASSERT_TRUE(relay.waitExit(kBound));
  }

  // The optional from decimalUint64 is dereferenced unchecked, so eventId must be a decimal number
  // that fits 64 bits.
  void writeCursor(const std::string& eventId) const {
    dir.write(kCursorFileName, cursorFileText({*decimalUint64(eventId), std::nullopt}));
  }
  // Compares the whole file with the text a cursor at eventId would have, so a cursor whose second
  // member is set does not match. A file read halfway through a write is merely unequal and is
  // read again 10 ms later.
  bool waitForCursor(const std::string& eventId) const {
    std::string wanted = cursorFileText({*decimalUint64(eventId), std::nullopt});
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fileText(dir.path() / kCursorFileName) == wanted) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Exceptions are off for the parse: a missing or damaged file gives a discarded value, which is
  // unequal to any object. Calling value() on it would still throw, so the tests that do so need a
  // session to have been saved.
  nlohmann::json savedSession() const {
    return nlohmann::json::parse(fileText(dir.path() / kMatrixSessionFileName), nullptr, false);
  }

  // Keeps the order in which the homeserver lists its events, so one comparison checks content,
  // number and order.
  std::vector<std::string> deliveredBodies() const {
    std::vector<std::string> bodies;
    for (const DeliveredEvent& event : homeserver.events()) bodies.push_back(event.body);
    return bodies;
  }
  // Refused attempts are included, so this can be longer than the list of stored events.
  std::vector<RecordedRequest> sends() const {
    std::vector<RecordedRequest> found;
    for (const RecordedRequest& r : homeserver.requests()) {
      if (r.method == "PUT") found.push_back(r);
    }
    return found;
  }

  TempDir dir;
  FakeHomeserver homeserver;
  FakeXApi api;
  // Declared last and so destroyed first: the relay handles go before the servers and the
  // directory that the relays work with.
  std::vector<std::unique_ptr<RelayProcess>> runs;
};

TEST_F(MatrixDelivery, ARoomThatRefusesForSeveralPollsHoldsEveryMessageInOrder) {
  // Two different refusals in a row, because each has its own advice in the log. Once they are
  // used up the homeserver accepts sends again.
  homeserver.queueSendAnswers(
      {answerWith(403, R"({"errcode":"M_FORBIDDEN","error":"not in the room"})"),
       answerWith(404, R"({"errcode":"M_NOT_FOUND","error":"unknown room"})")});
  std::string first = api.addMessage("gina", "first");
  api.addMessage("hal", "second");
  RelayProcess& relay = start();
  // This text belongs to the 404, the second refusal, so both polls have been held by now. The 2 s
  // wait that follows leaves time to see that nothing was stored.
  ASSERT_TRUE(relay.waitForStderr("check room_id", kBound)) << relay.stderrText();
  // Held: the cursor has not moved past the held message.
  EXPECT_EQ(homeserver.events().size(), 0u);
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << relay.stderrText();
  EXPECT_EQ(deliveredBodies(), (std::vector<std::string>{forwardedBody("gina", "first"),
                                                         forwardedBody("hal", "second")}));
  // The transaction id is the id of the X event, so each further attempt at the same message
  // carries the same one.
  EXPECT_EQ(homeserver.events()[0].txnId, first);
  // An event is stored before the relay has read the answer, so the log is examined after the
  // cursor shows that the answer was handled.
  ASSERT_TRUE(waitForCursor(api.events().front().id));

  std::string err = relay.stderrText();
  std::string put = "PUT " + homeserver.baseUrl() +
                    "/_matrix/client/r0/rooms/!wren:localhost/send/m.room.message/" + first;
  EXPECT_EQ(occurrences(err, put + ": status 403 M_FORBIDDEN; the message is held and sent again "
                                   "at the next poll: check that the bot's user has joined the "
                                   "room\n"),
            1u)
      << err;
  EXPECT_EQ(
      occurrences(err, put + ": status 404 M_NOT_FOUND; the message is held and sent again "
                             "at the next poll: check room_id (the room's ID, !...:server)\n"),
      1u)
      << err;
  EXPECT_EQ(occurrences(err, " the homeserver accepts forwards again, after 2 held polls\n"), 1u)
      << err;
  // Three lines in total: the 403, the 404 and the recovery. The second message adds none while it
  // waits behind the first.
  EXPECT_EQ(occurrences(err, "\n"), 3u) << err;

  // Each held poll is followed by a longer wait: 1 s, then 2 s.
  std::vector<RecordedRequest> put3 = sends();
  // Four sends for two messages: "first" gets 403, then 404, then is accepted, and "second"
  // follows. A relay that skipped the held message would have sent "second" earlier.
  ASSERT_EQ(put3.size(), 4u);
  // The bounds are 50 ms below the waits because the times are taken where requests arrive, not
  // where the relay starts waiting.
  EXPECT_GE(put3[1].receivedAt - put3[0].receivedAt, 950ms);
  EXPECT_GE(put3[2].receivedAt - put3[1].receivedAt, 1950ms);
}

TEST_F(MatrixDelivery, AServerWithoutR0GetsEverythingOverV3) {
  homeserver.serveOnlyV3();
  api.addMessage("ivan", "one");
  api.addMessage("ivan", "two");
  RelayProcess& relay = start();
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << relay.stderrText();
  EXPECT_EQ(deliveredBodies(),
            (std::vector<std::string>{forwardedBody("ivan", "one"), forwardedBody("ivan", "two")}));
  std::vector<RecordedRequest> logins = homeserver.loginRequests();
  // The attempt on r0 appears in the log below and is not counted here, so the single login is the
  // one on v3.
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].path, "/_matrix/client/v3/login");
  for (const RecordedRequest& put : sends()) {
    EXPECT_TRUE(put.path.starts_with("/_matrix/client/v3/rooms/")) << put.path;
  }
  EXPECT_TRUE(relay.stdoutText().find("matrix token: " + cyan("********")) != std::string::npos)
      << relay.stdoutText();
  std::string err = relay.stderrText();
  // The 20 characters before the message are skipped. The comparison runs to the end of the
  // output, so a second log line would fail it too.
  EXPECT_EQ(err.substr(20), "POST " + homeserver.baseUrl() +
                                "/_matrix/client/r0/login: status 404 M_UNRECOGNIZED; the "
                                "homeserver serves no r0 client API: using v3 from now on\n")
      << err;
}

TEST_F(MatrixDelivery, ARestartKeepsTheSessionSoADeliveryRepeatedAfterAKillIsStoredOnce) {
  std::string message = api.addMessage("judy", "delivered, then killed");
  // The answer comes late: the relay dies after the event is stored and
  // before it could write the cursor.
  homeserver.delaySendAnswers(10s);
  RelayProcess& first = start();
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << first.stderrText();
  kill(first);
  // Taken back before the restart, or the repeated send would wait 10 s for its answer as well.
  homeserver.delaySendAnswers(0ms);

  // The session was saved at the login, 0600.
  nlohmann::json session = savedSession();
  // The whole object is compared, so an additional member would fail as well as a wrong one.
  EXPECT_EQ(session, (nlohmann::json{{"server", homeserver.baseUrl()},
                                     {"user", homeserver.account().user},
                                     {"device_id", "DEV"},
                                     {"access_token", homeserver.currentToken()}}));
  struct stat status {};
  ASSERT_EQ(::stat((dir.path() / kMatrixSessionFileName).c_str(), &status), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those have to be
  // clear too.
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  RelayProcess& second = start();
  ASSERT_TRUE(waitForCursor(message)) << second.stderrText();
  EXPECT_EQ(deliveredBodies(),
            std::vector<std::string>{forwardedBody("judy", "delivered, then killed")});
  // Two sends but one stored event: both carry the same transaction id from the same device, so
  // the homeserver takes the second for a repeat. With a new device after the restart, the message
  // could be stored twice.
  EXPECT_EQ(sends().size(), 2u);
  // No login at all: whoami accepted the saved token.
  EXPECT_EQ(homeserver.loginRequests().size(), 1u);
  ASSERT_EQ(homeserver.whoamiRequests().size(), 1u);
  EXPECT_EQ(homeserver.whoamiRequests()[0].target, "/_matrix/client/v3/account/whoami");
  EXPECT_EQ(homeserver.whoamiRequests()[0].header("Authorization"),
            "Bearer " + homeserver.currentToken());
  std::string out = second.stdoutText();
  EXPECT_NE(out.find(bannerThroughMatrixHeading() + "matrix token: " + cyan("********") + "\n" +
                     purple("------twitter------")),
            std::string::npos)
      << out;
  EXPECT_EQ(second.stderrText(), "");
}

TEST_F(MatrixDelivery, ARefusedSavedTokenLeadsToOneLoginWithTheSavedDevice) {
  RelayProcess& first = start();
  // The relay asks for messages after it has logged in, so the session is already saved when the
  // kill comes.
  ASSERT_TRUE(api.waitForDmEventsRequests(1, kBound)) << first.stderrText();
  kill(first);
  // The token is ended outright here; ASoftLogoutKeepsTheDeviceTheServerGave passes true for the
  // soft kind.
  homeserver.expireToken(false);

  RelayProcess& second = start();
  ASSERT_TRUE(api.waitForDmEventsRequests(2, kBound)) << second.stderrText();
  // The first run had no session and named no device. The second names the saved one although its
  // token was refused, which keeps the bot from gathering a new device at each login.
  EXPECT_EQ(homeserver.loginDeviceIds(), (std::vector<std::string>{"", "DEV"}));
  EXPECT_EQ(homeserver.whoamiRequests().size(), 1u);
  EXPECT_EQ(savedSession().value("access_token", ""), homeserver.currentToken());
  EXPECT_EQ(savedSession().value("device_id", ""), "DEV");
  std::string err = second.stderrText();
  EXPECT_EQ(err.substr(20), "GET " + homeserver.baseUrl() +
                                "/_matrix/client/v3/account/whoami: status 401 M_UNKNOWN_TOKEN; "
                                "the saved session has ended, logging in with its device\n")
      << err;

  // A session saved for another user is not used.
  kill(second);
  MatrixSettings other = matrixSettingsFor(homeserver);
  other.user = "someone-else";
  writeMatrixConfig(dir, other);
  RelayProcess& third = start();
  ASSERT_TRUE(api.waitForDmEventsRequests(3, kBound)) << third.stderrText();
  // Still the one whoami of the second run: the token of the other user was not even tried, and
  // the login that follows names no device.
  EXPECT_EQ(homeserver.whoamiRequests().size(), 1u);
  EXPECT_EQ(homeserver.loginDeviceIds(), (std::vector<std::string>{"", "DEV", ""}));
}

TEST_F(MatrixDelivery, ADamagedSessionFileIsReplacedByAFreshLogin) {
  // Text that is not JSON, an object with members missing, and one with all four members whose
  // token contains a space and is refused for that.
  static const char* const contents[] = {"garbage", R"({"server":"x"})",
                                         R"({"server":"s","user":"u","device_id":"d",)"
                                         R"("access_token":"with space"})"};
  // Each run logs in once, so this also numbers the runs.
  size_t logins = 0;
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    dir.write(kMatrixSessionFileName, content);
    RelayProcess& relay = start();
    ASSERT_TRUE(api.waitForDmEventsRequests(++logins, kBound)) << relay.stderrText();
    kill(relay);
    EXPECT_EQ(relay.stderrText().substr(20),
              "matrixSession.json: not a saved session; logging in afresh\n");
    EXPECT_EQ(homeserver.loginRequests().size(), logins);
    EXPECT_EQ(savedSession().value("access_token", ""), homeserver.currentToken());
  }
  // Nothing from a damaged file was tried against the homeserver, not even the token in the third
  // one.
  EXPECT_EQ(homeserver.whoamiRequests().size(), 0u);
}

TEST_F(MatrixDelivery, AnUnansweredWhoamiEndsTheRelayLikeAnUnansweredLogin) {
  RelayProcess& first = start();
  ASSERT_TRUE(api.waitForDmEventsRequests(1, kBound)) << first.stderrText();
  kill(first);
  // The first run has left a session, so the second starts with whoami and meets the closed port
  // there instead of at a login.
  homeserver.stopListening();
  RelayProcess& second = start();
  std::optional<ProcessEnd> end = second.waitExit(kBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 1);
  EXPECT_NE(second.stderrText().find(" GET " + homeserver.baseUrl() +
                                     "/_matrix/client/v3/account/whoami: "),
            std::string::npos)
      << second.stderrText();
  // The output stops at the heading: no token line and no twitter section follow.
  EXPECT_TRUE(second.stdoutText().ends_with(purple("------matrix------"))) << second.stdoutText();
}

TEST_F(MatrixDelivery, ASoftLogoutKeepsTheDeviceTheServerGave) {
  // Arranged before the start so that the first message still gets through on the old token and
  // the second meets the logout.
  homeserver.expireTokenAfter(1, true);
  api.addMessage("kim", "before the logout");
  RelayProcess& relay = start();
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  api.addMessage("kim", "after it");
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << relay.stderrText();
  EXPECT_EQ(homeserver.loginDeviceIds(), (std::vector<std::string>{"", "DEV"}));
  // The event sent after the new login still comes from the device the first login was given.
  EXPECT_EQ(homeserver.events()[1].deviceId, "DEV");
  ASSERT_TRUE(waitForCursor(api.events().front().id));
  EXPECT_EQ(savedSession().value("access_token", ""), homeserver.currentToken());
}

TEST_F(MatrixDelivery, ReflectedSecretsAreMaskedOnTheConsoleAndInTheLog) {
  homeserver.reflectRequestHeaders();
  // This answer is used up by the first poll, so the message arrives with a later one and a single
  // run shows both the X and the Matrix reflection.
  api.queueDmEventsAnswers(
      {answerWith(503, R"({"title":"Service Unavailable","detail":"upstream saw Authorization: )" +
                           std::string(kReflectedAuthorization) + R"("})")});
  api.addMessage("lou", "echoed");
  RelayProcess& relay = start();
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  ASSERT_TRUE(relay.waitForStdout("received DM sent to Matrix: ", kBound));
  std::string out = relay.stdoutText();
  EXPECT_NE(out.find(R"("Authorization":"********")"), std::string::npos) << out;
  std::string err = relay.stderrText();
  EXPECT_NE(err.find("/2/dm_events: status 503: upstream saw Authorization: ********; next poll"),
            std::string::npos)
      << err;
  // Parameters of an OAuth 1.0a header begin with this prefix, so its absence shows that the mask
  // covered the header to its end.
  EXPECT_EQ(err.find("oauth_"), std::string::npos) << err;
}

TEST_F(MatrixDelivery, ARetryAfterDateIsWaited) {
  // Far enough ahead that a slow start and the date's whole seconds still
  // leave a wait of more than 1.5 s.
  std::string when(64, '\0');
  std::time_t at = static_cast<std::time_t>(unixNow() + 6);
  std::tm utc{};
  gmtime_r(&at, &utc);
  // strftime returns the length without the terminator, and resize cuts the 64-byte buffer to it.
  // A date of this form has 29 characters; leftover zero bytes would end up in the header.
  when.resize(std::strftime(when.data(), when.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc));
  homeserver.queueSendAnswers(
      {answerWith(429, R"({"errcode":"M_LIMIT_EXCEEDED"})",
                  {{"Content-Type", "application/json"}, {"Retry-After", when}})});
  api.addMessage("mo", "after the date");
  RelayProcess& relay = start();
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  std::vector<RecordedRequest> put = sends();
  ASSERT_EQ(put.size(), 2u);
  // If the first send arrives 3 s after the date was computed, about 3 s of the 6 remain, which
  // lies within both bounds. The upper one catches a date taken for a much longer delay.
  EXPECT_GE(put[1].receivedAt - put[0].receivedAt, 1500ms);
  EXPECT_LE(put[1].receivedAt - put[0].receivedAt, 10s);
  EXPECT_NE(relay.stderrText().find(": status 429; trying again in "), std::string::npos)
      << relay.stderrText();
}

}  // namespace
