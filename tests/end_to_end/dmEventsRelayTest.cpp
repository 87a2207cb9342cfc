// The built relay end to end in the dm_events intake, against the stand-in
// homeserver and X API.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "consoleText.h"
#include "fakeHomeserver.h"
#include "fakeXApi.h"
#include "platform/decimalNumber.h"
#include "platform/unixTime.h"
#include "relayProcess.h"
#include "twitterDmEvents.h"
#include "twitter_api/dmEvents.h"
#include "twitter_api/twitterTime.h"

using namespace std::chrono_literals;

namespace {

// Limit for waits that should succeed, wide enough for a slow machine. Checks that something does
// not happen pass a shorter limit, because they use up all of it.
constexpr auto kBound = 20s;

// Builds the expected console echo from the IDs the homeserver recorded, so a match also shows
// that the relay printed the event ID it was given.
std::string forwardedEcho(const DeliveredEvent& event, const std::string& text) {
  return dmEventsForwardEcho(event.txnId, event.eventId, text);
}

// The search goes on one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A parameter that is absent gives the same empty string as one without a value, so comparing with
// "" accepts both.
std::string queryValue(const RecordedRequest& request, std::string_view name) {
  for (const auto& [key, value] : formPairs(request.query)) {
    if (key == name) return value;
  }
  return {};
}

// The zero retry_after_ms asks for no pause, which keeps tests that queue many of these answers
// short.
ScriptedAnswer homeserverRateLimit() {
  return answerWith(
      429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too many requests","retry_after_ms":0})");
}

// Gives each test its own directory, homeserver and X API, and starts real relay processes against
// them. Tests script the fakes first, start a relay, then compare what the fakes recorded with
// what the relay printed and saved.
class DmEventsRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    writeMatrixConfig(dir, matrixSettingsFor(homeserver));
    writeTwitterConfig(dir, twitterSettingsFor(api));
  }
  // Runs after every test, failed ones included, so each scenario also checks that no secret
  // reached the output of a relay and that each request the fake X API received passed its OAuth
  // check.
  void TearDown() override {
    std::vector<std::string> secrets = standinSecretsOf(homeserver, api.keys());
    for (const std::unique_ptr<RelayProcess>& run : runs) {
      expectNoSecrets(run->stdoutText(), secrets, "standard output");
      expectNoSecrets(run->stderrText(), secrets, "standard error");
    }
    for (const TwitterRequest& r : api.requests()) {
      EXPECT_TRUE(r.oauth.passed) << r.request.target << ": " << r.oauth.problem;
    }
  }

  // The reference stays valid when later starts make the vector grow, because the vector moves the
  // pointers and not the processes they own.
  RelayProcess& start() {
    runs.push_back(std::make_unique<RelayProcess>(dir.path()));
    return *runs.back();
  }

  std::string cursorPath() const { return (dir.path() / kCursorFileName).string(); }
  // Stands in for an earlier run, so the relay does not treat this as a first start. The ID must
  // be a decimal number, since the parsed value is dereferenced unchecked.
  void writeCursor(const std::string& eventId) const {
    dir.write(kCursorFileName, cursorFileText({*decimalUint64(eventId), std::nullopt}));
  }
  // A file that does not exist reads as an empty string, which lets waitForCursor() start before
  // the relay has made one.
  std::string cursorText() const {
    std::ifstream file(cursorPath());
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
  }
  // The cursor is written just after a forward's echo, so this one wait
  // has to look at the file.
  bool waitForCursor(const std::string& eventId) const {
    // The whole text is compared, so a cursor that still carries a start time does not match even
    // when its event ID does.
    std::string wanted = cursorFileText({*decimalUint64(eventId), std::nullopt});
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cursorText() == wanted) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Keeps the homeserver's order, so comparing the whole list catches missing, repeated and
  // reordered messages at once.
  std::vector<std::string> deliveredBodies() const {
    std::vector<std::string> bodies;
    for (const DeliveredEvent& event : homeserver.events()) bodies.push_back(event.body);
    return bodies;
  }

  // Ends a relay whose intake has ended with `sig` and checks the orderly stop.
  static void stopInOrder(RelayProcess& relay, int sig, const char* logged) {
    // A signal that comes before the relay waits for one ends it by the signal's default action,
    // without the orderly stop checked here. An ASSERT in this helper leaves the helper, not the
    // calling test.
    ASSERT_TRUE(relay.waitUntilAwaitingSignal(kBound));
    relay.signal(sig);
    std::optional<ProcessEnd> end = relay.waitExit(kBound);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitCode, 0);
    std::string err = relay.stderrText();
    // regex_match has to cover the whole text, so a single stray line that is not in log format
    // fails it.
    EXPECT_TRUE(std::regex_match(err, kLogLines)) << err;
    EXPECT_TRUE(err.ends_with(std::string(" ") + logged + "\n")) << err;
    EXPECT_TRUE(relay.stdoutText().ends_with("Starting Stream...\nStopping Stream...\n"))
        << relay.stdoutText();
  }

  // Members are destroyed in reverse order, so the processes in `runs` go before the servers they
  // talk to and the directory they run in.
  TempDir dir;
  FakeHomeserver homeserver;
  FakeXApi api;
  std::vector<std::unique_ptr<RelayProcess>> runs;
};

// Walks through the life of a cursor: a first start that forwards nothing old, normal forwarding,
// a stop by signal, and a second start that catches up on what came in between.
TEST_F(DmEventsRelay, ForwardsWhatArrivesAfterTheFirstStartOnceAcrossARestart) {
  api.addMessage("alice", "from last week");
  std::string newest = api.addMessage("bob", "from yesterday");
  RelayProcess& first = start();
  ASSERT_TRUE(first.waitForStdout("not forwarded\n", kBound)) << first.stdoutText();
  // Compares the whole output, so nothing about the two older messages can have been printed.
  EXPECT_EQ(first.stdoutText(), bannerThroughMatrixHeading() +
                                    dmEventsStagesThroughStartingStream() +
                                    "dmEventsCursor.json started at event " + newest +
                                    ": direct messages from before this start are not forwarded\n");
  ASSERT_TRUE(waitForCursor(newest));
  struct stat status {};
  ASSERT_EQ(::stat(cursorPath().c_str(), &status), 0);
  // The mask keeps the set-ID and sticky bits besides the permissions, so the mode must be exactly
  // 0600.
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // Oldest first, the account's own message skipped.
  std::string fromAlice = api.addMessage("alice", "hello \"relay\"\nfrom alice");
  // Placed between two messages that are forwarded, so forwarding it by mistake would change the
  // list of events and the echoes.
  std::string own = api.addMessage(kOwnerScreenName, "my own message");
  std::string fromBob = api.addMessage("bob", "caf\xc3\xa9 \xe2\x98\x83");
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << first.stderrText();
  // Bob's message is the newest, so a cursor at its ID has also moved past the account's own
  // message that was skipped.
  ASSERT_TRUE(waitForCursor(fromBob));
  std::vector<DeliveredEvent> events = homeserver.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].body, forwardedBody("alice", "hello \"relay\"\nfrom alice"));
  EXPECT_EQ(events[0].txnId, fromAlice);
  EXPECT_EQ(events[1].body, forwardedBody("bob", "caf\xc3\xa9 \xe2\x98\x83"));
  EXPECT_EQ(events[1].txnId, fromBob);
  // The two echoes must be adjacent and last, which leaves no room for one of the skipped message.
  EXPECT_TRUE(first.stdoutText().ends_with(forwardedEcho(events[0], "hello \"relay\"\nfrom alice") +
                                           forwardedEcho(events[1], "caf\xc3\xa9 \xe2\x98\x83")))
      << first.stdoutText();
  EXPECT_EQ(first.stderrText(), "");

  // SIGTERM while polling ends the relay at once.
  first.signal(SIGTERM);
  std::optional<ProcessEnd> end = first.waitExit(kBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->termSignal, SIGTERM);
  // The text belongs to the orderly stop. Here the signal itself ended the process, as termSignal
  // shows.
  EXPECT_EQ(first.stdoutText().find("Stopping Stream..."), std::string::npos);

  // Both messages arrive while no relay is running, so the second one can find them only by
  // reading on from the saved cursor.
  std::string whileAway1 = api.addMessage("carol", "while you were away");
  std::string whileAway2 = api.addMessage("alice", "and once more");
  RelayProcess& second = start();
  // The homeserver lives through both runs: four events are the two from before plus the two sent
  // meanwhile.
  ASSERT_TRUE(homeserver.waitForEvents(4, kBound)) << second.stderrText();
  ASSERT_TRUE(waitForCursor(whileAway2));
  // Two more polls find nothing new.
  size_t polled = api.dmEventsRequests().size();
  ASSERT_TRUE(api.waitForDmEventsRequests(polled + 2, kBound));
  EXPECT_EQ(deliveredBodies(),
            (std::vector<std::string>{forwardedBody("alice", "hello \"relay\"\nfrom alice"),
                                      forwardedBody("bob", "caf\xc3\xa9 \xe2\x98\x83"),
                                      forwardedBody("carol", "while you were away"),
                                      forwardedBody("alice", "and once more")}));
  // Counts requests, not events: a repeat with a known transaction ID would leave the list of
  // events unchanged but raise this number.
  EXPECT_EQ(homeserver.sendAttempts(), 4);
  // The second start found a cursor, so it must not announce a new starting point.
  EXPECT_EQ(second.stdoutText().find("started at event"), std::string::npos);
  EXPECT_EQ(second.stderrText(), "");
}

// With no event to start from, the cursor holds ID 0 and a start time, and the time is what
// separates old messages from new ones.
TEST_F(DmEventsRelay, AnAccountWithoutEventsStartsAtZeroAndForwardsOnlyWhatComesAfter) {
  // Taken before the relay starts. Together with the time read after the announcement it encloses
  // the start time that the cursor should hold.
  std::int64_t startedAt = unixNow();
  RelayProcess& relay = start();
  ASSERT_TRUE(relay.waitForStdout("started at event 0: ", kBound)) << relay.stdoutText();
  // Saved before it was announced, with the start time.
  std::optional<DmEventsCursor> cursor = cursorInFile(cursorText());
  ASSERT_TRUE(cursor) << cursorText();
  EXPECT_EQ(cursor->lastEventId, 0u);
  ASSERT_TRUE(cursor->notBefore);
  EXPECT_GE(*cursor->notBefore, startedAt);
  EXPECT_LE(*cursor->notBefore, unixNow());

  // Later answers that hold old events (X's index catching up) forward none
  // of them: the cursor moves past them.
  std::vector<std::string> old = api.addMessages("lena", 25);
  // The expected text has no start time, so this wait ends once the cursor has passed the last old
  // event and dropped its not_before.
  ASSERT_TRUE(waitForCursor(old.back()));
  // Read after the relay started, so this message is not older than the start time and has to be
  // forwarded.
  std::string now = iso8601OfUnixTime(unixNow());
  std::string first = api.addMessage("kim", "the very first", now);
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  ASSERT_TRUE(waitForCursor(first));
  // A list of exactly one body also shows that none of the 25 old messages reached the room.
  EXPECT_EQ(deliveredBodies(), std::vector<std::string>{"[NEW DM] - at " + classicTwitterTime(now) +
                                                        "\n@kim: the very first"});
  EXPECT_EQ(relay.stderrText(), "");
}

// 25 unread messages do not fit on the first page of 10, so the relay has to follow a pagination
// token, and then turn the newest-first pages round to forward the oldest first.
TEST_F(DmEventsRelay, ABurstIsReadOverSeveralPagesAndForwardedInOrder) {
  writeCursor(api.addMessage("alice", "already forwarded"));
  api.addMessages("dave", 25);
  // Every state of the cursor file a reader can meet is whole.
  std::atomic<bool> done{false};
  // Written by the reader thread alone and looked at after join(), so it needs no lock.
  std::vector<std::string> tornReads;
  std::thread reader([&] {
    while (!done) {
      // Reads without a pause while the relay replaces the file 25 times over; a partly written
      // state would fail to parse and be kept as evidence.
      std::string content = cursorText();
      if (!cursorInFile(content)) tornReads.push_back(content);
    }
  });
  RelayProcess& relay = start();
  bool delivered = homeserver.waitForEvents(25, kBound);
  // The thread is stopped and joined before the first ASSERT. An ASSERT that returned earlier
  // would destroy a joinable std::thread, which ends the whole test program.
  done = true;
  reader.join();
  ASSERT_TRUE(delivered) << relay.stderrText();
  EXPECT_EQ(tornReads, std::vector<std::string>{});

  std::vector<std::string> expected;
  // addMessages() numbers its texts from 1, so the expected list is also the order in which the
  // messages were sent.
  for (int i = 1; i <= 25; ++i) expected.push_back(forwardedBody("dave", std::to_string(i)));
  EXPECT_EQ(deliveredBodies(), expected);
  // The fake lists its newest event first, so front() is the last message of the burst.
  ASSERT_TRUE(waitForCursor(api.events().front().id));

  std::vector<TwitterRequest> requests = api.dmEventsRequests();
  ASSERT_GE(requests.size(), 2u);
  const RecordedRequest& firstPage = requests[0].request;
  EXPECT_EQ(queryValue(firstPage, "dm_event.fields"),
            "id,text,event_type,created_at,sender_id,dm_conversation_id");
  EXPECT_EQ(queryValue(firstPage, "event_types"), "MessageCreate");
  EXPECT_EQ(queryValue(firstPage, "expansions"), "sender_id");
  EXPECT_EQ(queryValue(firstPage, "user.fields"), "username,name");
  // The first page is small because most polls find little; the pages after it ask for 100, as
  // checked below.
  EXPECT_EQ(queryValue(firstPage, "max_results"), "10");
  EXPECT_EQ(queryValue(firstPage, "pagination_token"), "");
  EXPECT_EQ(queryValue(requests[1].request, "max_results"), "100");
  EXPECT_NE(queryValue(requests[1].request, "pagination_token"), "");
  EXPECT_EQ(relay.stderrText(), "");
}

// With 2 events a page, 10 pages hold 20 of the 25 messages. The walk starts at the newest, so
// numbers 6 to 25 are read and 1 to 5 are left.
TEST_F(DmEventsRelay, TenPagesAreTheMostOnePollReads) {
  writeCursor(api.addMessage("alice", "already forwarded"));
  api.setPageLimit(2);
  api.addMessages("erin", 25);
  RelayProcess& relay = start();
  ASSERT_TRUE(relay.waitForStderr("older ones were left", kBound)) << relay.stderrText();
  std::vector<std::string> expected;
  for (int i = 6; i <= 25; ++i) expected.push_back(forwardedBody("erin", std::to_string(i)));
  // Compared without another wait: the log line awaited above comes after the last forward of the
  // poll.
  EXPECT_EQ(deliveredBodies(), expected);
  // Exactly ten also shows that no later poll has started yet.
  EXPECT_EQ(api.dmEventsRequests().size(), 10u);
  EXPECT_TRUE(std::regex_match(relay.stderrText(), kLogLines));
  EXPECT_NE(relay.stderrText().find(" forwarded 20 direct messages; older ones were left (more "
                                    "than 10 pages had arrived since the last poll)\n"),
            std::string::npos)
      << relay.stderrText();
  // The next poll starts from the newest again and finds nothing more.
  ASSERT_TRUE(api.waitForDmEventsRequests(12, kBound));
  // The requests after the tenth belong to later polls. The five messages left behind are older
  // than the cursor now, so the count stays at 20.
  EXPECT_EQ(homeserver.events().size(), 20u);
}

// SIGKILL gives the process no chance to clean up, so what the second run knows is what the cursor
// file held at that moment.
TEST_F(DmEventsRelay, AKillMidBurstResumesFromTheCursorWithoutLosingAny) {
  writeCursor(api.addMessage("alice", "already forwarded"));
  api.addMessages("frank", 40);
  RelayProcess& first = start();
  // Ten of forty is far enough from both ends that the kill falls within the burst.
  ASSERT_TRUE(homeserver.waitForEvents(10, kBound));
  first.signal(SIGKILL);
  ASSERT_TRUE(first.waitExit(kBound));
  // Parsed before the second start, to show that the kill did not leave a damaged file.
  std::optional<DmEventsCursor> cursor = cursorInFile(cursorText());
  ASSERT_TRUE(cursor) << cursorText();

  RelayProcess& second = start();
  ASSERT_TRUE(homeserver.waitForEvents(40, kBound)) << second.stderrText();
  ASSERT_TRUE(waitForCursor(api.events().front().id));
  std::vector<std::string> expected;
  for (int i = 1; i <= 40; ++i) expected.push_back(forwardedBody("frank", std::to_string(i)));
  // A forward repeated after the kill carries the same transaction ID, so
  // the homeserver keeps one event.
  EXPECT_EQ(deliveredBodies(), expected);
  // At most one forward can be repeated: the one the homeserver accepted just before the kill,
  // ahead of the cursor write. If that was number 10, the runs send 10 and 31 messages, 41 in all.
  EXPECT_LE(homeserver.sendAttempts(), 41);
}

// Covers two kinds of failure: one that may pass, where the message is held and the order kept,
// and a refusal of the message itself, where it is dropped so the rest can go on.
TEST_F(DmEventsRelay, AHomeserverThatFailsForSeveralPollsLosesNothing) {
  writeCursor(api.addMessage("alice", "already forwarded"));
  // Each failed forward is 7 attempts (the retries); two polls' worth.
  homeserver.queueSendAnswers(std::vector<ScriptedAnswer>(14, homeserverRateLimit()));
  // This message uses up all 14 failures, 7 in each of two polls. Were the later ones tried
  // meanwhile, they would take some of those answers and arrive ahead of it.
  std::string a = api.addMessage("gina", "first");
  api.addMessage("gina", "second");
  api.addMessage("hal", "third");
  RelayProcess& relay = start();
  ASSERT_TRUE(homeserver.waitForEvents(3, kBound)) << relay.stderrText();
  EXPECT_EQ(deliveredBodies(), (std::vector<std::string>{forwardedBody("gina", "first"),
                                                         forwardedBody("gina", "second"),
                                                         forwardedBody("hal", "third")}));
  EXPECT_EQ(homeserver.events()[0].txnId, a);
  std::string err = relay.stderrText();
  EXPECT_TRUE(std::regex_match(err, kLogLines)) << err;
  // One line for each of the two failed polls; the third poll delivers the message.
  EXPECT_EQ(occurrences(err, " direct message " + a +
                                 " was not delivered; it is sent again on the next poll\n"),
            2u)
      << err;

  // A refusal of the message itself gives that message up, not the rest.
  homeserver.queueSendAnswers(
      {answerWith(413, R"({"errcode":"M_TOO_LARGE","error":"event too large"})")});
  std::string refused = api.addMessage("ivan", "refused");
  std::string after = api.addMessage("ivan", "after");
  ASSERT_TRUE(homeserver.waitForEvents(4, kBound)) << relay.stderrText();
  // A cursor at the later message has also passed the refused one, so that one is not tried again.
  ASSERT_TRUE(waitForCursor(after));
  EXPECT_EQ(deliveredBodies().back(), forwardedBody("ivan", "after"));
  EXPECT_EQ(occurrences(relay.stderrText(), " direct message " + refused +
                                                " was refused by the homeserver; it is given up\n"),
            1u)
      << relay.stderrText();
  // Three messages from the first part and "after"; the refused one is not among them.
  EXPECT_EQ(homeserver.events().size(), 4u);
}

// Both cases carry the same headers, with nothing remaining and a reset time, so the relay has to
// wait after a good answer as well as after a 429.
TEST_F(DmEventsRelay, RateLimitsAreWaitedOut) {
  writeCursor(api.addMessage("alice", "already forwarded"));
  static const struct {
    const char* what;
    int status;
    bool resetHeader;
    const char* logged;
  } cases[] = {
      {"429 with a reset time", 429, true,
       "status 429: Too Many Requests (rate limited); next poll in "},
      {"the last request of the window", 200, true, ": no requests left in this window; next "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = api.dmEventsRequests().size();
    // Far enough ahead that a slow start of the relay still leaves 2 s.
    std::int64_t reset = unixNow() + 4;
    HttpHeaders headers{{"Content-Type", "application/json"},
                        {"x-rate-limit-limit", "15"},
                        {"x-rate-limit-remaining", "0"},
                        {"x-rate-limit-reset", std::to_string(reset)}};
    // The good answer holds no events, so the headers alone can cause the longer wait.
    api.queueDmEventsAnswers(
        {answerWith(c.status,
                    c.status == 429 ? R"({"title":"Too Many Requests","status":429})"
                                    : R"({"meta":{"result_count":0}})",
                    headers)});
    RelayProcess& relay = start();
    // One request gets the scripted answer, and the next is the first poll after the wait.
    ASSERT_TRUE(api.waitForDmEventsRequests(before + 2, kBound)) << relay.stderrText();
    std::vector<TwitterRequest> requests = api.dmEventsRequests();
    // Measured between arrivals at the fake API, so the time the relay takes to start does not
    // count.
    auto waited = requests[before + 1].request.receivedAt - requests[before].request.receivedAt;
    EXPECT_GE(waited, 1900ms);
    // The reset lies 4 s ahead when it is computed; the rest allows for rounding to whole seconds
    // and a slow machine.
    EXPECT_LE(waited, 6s);
    EXPECT_NE(relay.stderrText().find(c.logged), std::string::npos) << relay.stderrText();
    relay.signal(SIGKILL);
    // The next case starts a relay in the same directory, where two may not run at once, so this
    // one must be gone first.
    relay.waitExit(kBound);
  }

  // Without a reset time a 429 waits 15 minutes.
  api.queueDmEventsAnswers({answerWith(429, R"({"errors":[{"code":88,"message":"Rate limit"}]})")});
  // Read before the relay starts; the fake counts the requests of the earlier cases too.
  size_t before = api.dmEventsRequests().size();
  RelayProcess& relay = start();
  ASSERT_TRUE(relay.waitForStderr("next poll in 900 s\n", kBound)) << relay.stderrText();
  // This wait is meant to run out: 2 s is longer than the poll interval of 1 s, so an ordinary
  // poll would show up in it.
  EXPECT_FALSE(api.waitForDmEventsRequests(before + 2, 2s));
}

// Three different failures in a row must give waits of 1, 2 and 4 s, and the good answer after
// them must bring back the normal interval.
TEST_F(DmEventsRelay, FailuresBackOffDoublingAndAGoodAnswerResetsIt) {
  writeCursor(api.addMessage("alice", "already forwarded"));
  api.queueDmEventsAnswers({answerWith(503, R"({"title":"Service Unavailable"})"),
                            answerWith(502, "<html>Bad Gateway</html>"),
                            answerWith(500, R"({"title":"Internal Server Error"})")});
  RelayProcess& relay = start();
  // Five requests give four gaps: three after the failures and one after the first good answer.
  ASSERT_TRUE(api.waitForDmEventsRequests(5, kBound)) << relay.stderrText();
  std::vector<TwitterRequest> requests = api.dmEventsRequests();
  auto gap = [&](size_t i) {
    return requests[i + 1].request.receivedAt - requests[i].request.receivedAt;
  };
  // The lower limits lie 50 ms under the nominal waits of 1, 2 and 4 s, to allow for timer and
  // network jitter.
  EXPECT_GE(gap(0), 950ms);
  EXPECT_GE(gap(1), 1950ms);
  EXPECT_GE(gap(2), 3950ms);
  EXPECT_LT(gap(3), 1900ms);  // back to the poll interval
  std::string err = relay.stderrText();
  EXPECT_TRUE(std::regex_match(err, kLogLines)) << err;
  // The status, and X's own title for it where its answer gives one.
  EXPECT_NE(err.find("/2/dm_events: status 503: Service Unavailable; next poll in 1 s\n"),
            std::string::npos)
      << err;
  // The body of this answer is HTML and has no title, so the line holds the status alone.
  EXPECT_NE(err.find("/2/dm_events: status 502; next poll in 2 s\n"), std::string::npos) << err;
  EXPECT_NE(err.find("/2/dm_events: status 500: Internal Server Error; next poll in 4 s\n"),
            std::string::npos)
      << err;
  // One line for each failure and none for the recovery.
  EXPECT_EQ(occurrences(err, "\n"), 3u) << err;
}

// No connection at all, as opposed to an answer with an error status: the cursor stays where it
// was and the message is picked up once the server listens again.
TEST_F(DmEventsRelay, AnUnreachableApiIsRetriedAfterThePollInterval) {
  writeCursor(api.addMessage("alice", "already forwarded"));
  api.server().stopListening();
  RelayProcess& relay = start();
  ASSERT_TRUE(relay.waitForStderr("; next poll in 1 s\n", kBound)) << relay.stderrText();
  // Added while the server is down, and only after a failed poll was logged, so its delivery
  // depends on the retry.
  api.addMessage("judy", "once it is back");
  api.server().resumeListening();
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  EXPECT_EQ(deliveredBodies(), std::vector<std::string>{forwardedBody("judy", "once it is back")});
  std::string err = relay.stderrText();
  EXPECT_TRUE(std::regex_match(err, kLogLines)) << err;
  // The account check failed as well, so own messages are known by name.
  EXPECT_NE(err.find("/2/users/me?user.fields=created_at%2Clocation%2Cusername%2Cname: "),
            std::string::npos)
      << err;
  // The end of the line that says own messages are recognised by screen name, the fallback when
  // the account check fails.
  EXPECT_NE(err.find(" instead\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" GET " + api.apiEndpoint() + "2/dm_events?"), std::string::npos) << err;
}

// Unlike a 5xx or a 429, a 401 or 403 is not retried: polling stops, but the process stays up
// until a signal and then exits with status 0.
TEST_F(DmEventsRelay, ARefusalEndsTheIntakeAndTheRelayWaitsForASignal) {
  writeCursor(api.addMessage("alice", "already forwarded"));
  // Pairs each status with another signal, so both ways to an orderly stop are covered without a
  // separate test.
  static const struct {
    int status;
    int sig;
    const char* logged;
  } cases[] = {{401, SIGINT, "interrupt"}, {403, SIGTERM, "terminated"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    size_t before = api.dmEventsRequests().size();
    // Both statuses get the same title. Seeing "Unauthorized" logged for the 403 shows that the
    // text comes from the answer and not from the number.
    api.queueDmEventsAnswers({answerWith(c.status, R"({"title":"Unauthorized"})")});
    RelayProcess& relay = start();
    ASSERT_TRUE(relay.waitForStderr("intake has ended\n", kBound)) << relay.stderrText();
    EXPECT_NE(relay.stderrText().find("/2/dm_events: status " + std::to_string(c.status) +
                                      ": Unauthorized; X refuses the credentials"),
              std::string::npos)
        << relay.stderrText();
    stopInOrder(relay, c.sig, c.logged);
    // The count is taken after the relay has exited, so one refused request was all it sent in
    // this run.
    EXPECT_EQ(api.dmEventsRequests().size(), before + 1);
  }
}

// Everything the intake needs is checked before the Matrix login: a problem
// is one log line and status 1, with nothing sent anywhere.
void expectEndedBeforeTheLogin(RelayProcess& relay, const std::string& logged) {
  // The relay must exit by itself; no signal is sent. A failed ASSERT returns to the caller, which
  // goes on with its next case.
  std::optional<ProcessEnd> end = relay.waitExit(kBound);
  ASSERT_TRUE(end) << "still running: " << relay.stderrText();
  EXPECT_EQ(end->exitCode, 1);
  std::string err = relay.stderrText();
  EXPECT_TRUE(std::regex_match(err, kLogLines)) << err;
  EXPECT_EQ(occurrences(err, "\n"), 1u) << err;
  EXPECT_NE(err.find(logged), std::string::npos) << err;
  // The output ends at the heading of the Matrix stage, so nothing of the login or of a later
  // stage was printed.
  EXPECT_EQ(relay.stdoutText(), bannerThroughMatrixHeading());
}

// Each bad cursor must stop the relay with a line naming the file. Starting afresh instead would
// silently skip the messages that came after the last one forwarded.
TEST_F(DmEventsRelay, ACursorFileThatCannotBeTrustedEndsTheRelayBeforeTheLogin) {
  api.addMessage("alice", "would be forwarded");
  const std::string advice =
      "; repair or remove it (without it the relay starts from the newest "
      "message)\n";
  const std::string damaged = "dmEventsCursor.json: not {\"last_event_id\":\"<digits>\"}" + advice;
  // In turn: an empty file, text that is not JSON, an ID with a letter in it, an ID given as a
  // number instead of a string, and a start time written as text.
  static const char* const contents[] = {
      "", "garbage", R"({"last_event_id":"12a"})", R"({"last_event_id":1582838535082020000})",
      R"({"last_event_id":"7","not_before":"2026-12-21T09:00:00Z"})"};
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    dir.write(kCursorFileName, content);
    expectEndedBeforeTheLogin(start(), damaged);
  }
  // Names that would block the relay, exhaust its memory or pass for a first
  // start; each is refused without being read.
  const std::filesystem::path cursor = cursorPath();
  const std::filesystem::path elsewhere = dir.path() / "elsewhere.json";
  // The setup is a function because each case builds something different at the path, and it has
  // to run after the cleanup in the loop.
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string logged;
  };
  const Case cases[] = {
      {"a directory", [&] { std::filesystem::create_directory(cursor); },
       "read dmEventsCursor.json: Is a directory" + advice},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(cursor.c_str(), 0600), 0); },
       "read dmEventsCursor.json: not a regular file" + advice},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", cursor); },
       "read dmEventsCursor.json: not a regular file" + advice},
      {"a 300 MB file",
       [&] {
         dir.write(kCursorFileName, "");
         // Only the size is set and no data is written, so where sparse files are supported the
         // 300 MB take up next to no disk space.
         std::filesystem::resize_file(cursor, 300u << 20);
       },
       "read dmEventsCursor.json: larger than 64 KiB" + advice},
      {"a dangling link", [&] { std::filesystem::create_symlink(elsewhere, cursor); },
       "open dmEventsCursor.json: a symbolic link to a file that does not exist" + advice},
      {"a lock file that is a directory",
       [&] { std::filesystem::create_directory(dir.path() / "wrenrelay.lock"); },
       "open wrenrelay.lock: Is a directory; the relay cannot make sure it runs alone here\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all() removes a symbolic link itself and not its target, so the link to /dev/zero is
    // cleared like any other entry. Directories go too.
    std::filesystem::remove_all(cursor);
    // Earlier runs and the last case leave something at this name; each case starts without it.
    std::filesystem::remove_all(dir.path() / "wrenrelay.lock");
    c.make();
    expectEndedBeforeTheLogin(start(), c.logged);
  }
  // Checked once for all cases together: no run contacted either server, although a message was
  // waiting.
  EXPECT_EQ(homeserver.loginRequests().size(), 0u);
  EXPECT_EQ(api.requests().size(), 0u);
}

TEST_F(DmEventsRelay, BadIntakeSettingsEndTheRelayBeforeTheLogin) {
  // An unknown name, a value of the wrong type, a number below the range and a fraction given as
  // text.
  static const struct {
    const char* key;
    const char* json;
  } cases[] = {
      {"intake", R"("stream")"},
      {"intake", "1"},
      {"poll_seconds", "0"},
      {"poll_seconds", R"("1.5")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.json);
    TwitterSettings settings = twitterSettingsFor(api);
    settings.moreMembers.emplace_back(c.key, c.json);
    writeTwitterConfig(dir, settings);
    // Matches the part of the message that all cases share; what the setting takes differs by key.
    expectEndedBeforeTheLogin(start(),
                              std::string(" twitterConfig.json: \"") + c.key + "\" takes ");
  }
  EXPECT_EQ(homeserver.loginRequests().size(), 0u);
  EXPECT_EQ(api.requests().size(), 0u);
}

TEST_F(DmEventsRelay, TheUserStreamStillChecksItsSettingsAfterTheLogin) {
  // Without an intake other than the user stream nothing moves forward.
  TwitterSettings settings = twitterSettingsFor(api);
  // Assigning replaces the whole list, so the settings name no intake and the relay uses the user
  // stream.
  settings.moreMembers = {{"poll_seconds", "0"}};
  writeTwitterConfig(dir, settings);
  RelayProcess& relay = start();
  std::optional<ProcessEnd> end = relay.waitExit(kBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 1);
  // The same bad value is reported later here: the Matrix stage is done and the output stops at
  // the heading of the next one.
  EXPECT_TRUE(relay.stdoutText().ends_with(purple("------twitter------"))) << relay.stdoutText();
  EXPECT_EQ(homeserver.loginRequests().size(), 1u);
}

// Runs the relay in `dir` as if the directory could not be written: as
// another user would meet it (mode 0500), or, for root, whom no mode stops,
// under a read-only bind mount of it in a mount namespace of its own.
// nullopt, with the reason, when neither can be arranged here.
std::optional<RelayOptions> optionsForAReadOnlyDirectory(const TempDir& dir, std::string* why) {
  // Mode bits do not hold back root, so the chmod is enough for other users only. The caller has
  // to set the mode back to 0700 afterwards.
  if (::geteuid() != 0) {
    ::chmod(dir.path().c_str(), 0500);
    return RelayOptions{};
  }
  // Tries the mount in a short-lived namespace first, so a machine that does not allow it skips
  // the test instead of failing it.
  const std::string probe = "unshare -m -- /bin/sh -c 'mount --bind -o ro \"" +
                            dir.path().string() + "\" \"" + dir.path().string() +
                            "\"' >/dev/null 2>&1";
  if (std::system(probe.c_str()) != 0) {
    *why = "running as root without the right to make a mount namespace (unshare -m)";
    return std::nullopt;
  }
  RelayOptions options;
  options.binary = "/usr/bin/unshare";
  // The shell mounts the directory over itself read-only. Its working directory still refers to
  // the mount below, so `cd "$PWD"` enters the new one. "$0" is the argument after the script, the
  // relay's path, and exec lets the relay replace the shell, so the exit status seen is the
  // relay's own.
  options.arguments = {"-m",
                       "--",
                       "/bin/sh",
                       "-c",
                       "mount --bind -o ro . . && cd \"$PWD\" && exec \"$0\"",
                       WRENRELAY_BINARY};
  return options;
}

// A relay that ran on without saving its starting point would begin from the newest message again
// after a restart, and lose what came between. So this failure ends it, while an unsaved Matrix
// session does not.
TEST_F(DmEventsRelay, AFirstStartThatCannotSaveItsCursorDoesNotStart) {
  api.addMessage("alice", "from before");
  // With its lock file in place the relay gets as far as the first cursor.
  dir.write("wrenrelay.lock", "");
  std::string why;
  std::optional<RelayOptions> options = optionsForAReadOnlyDirectory(dir, &why);
  if (!options) GTEST_SKIP() << why;
  // Does what start() does, but with the options that make the directory read-only.
  runs.push_back(std::make_unique<RelayProcess>(dir.path(), *options));
  RelayProcess& relay = *runs.back();
  std::optional<ProcessEnd> end = relay.waitExit(kBound);
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_TRUE(end) << relay.stderrText();
  EXPECT_EQ(end->exitCode, 1);
  // The relay got as far as the stage that makes the first cursor, which the lock file written
  // above allows.
  EXPECT_TRUE(relay.stdoutText().ends_with("Starting Stream...\n")) << relay.stdoutText();
  // The Matrix session could not be saved either; that one is not fatal.
  std::string err = logMessages(relay.stderrText());
  EXPECT_TRUE(err.starts_with("create matrixSession.json.")) << err;
  EXPECT_NE(err.find("\ncreate dmEventsCursor.json."), std::string::npos) << err;
  EXPECT_TRUE(
      err.ends_with("; the first cursor cannot be saved, so the relay does not start: "
                    "make the directory writable\n"))
      << err;
  // One line for the session file and one for the cursor.
  EXPECT_EQ(occurrences(err, "\n"), 2u) << err;
  EXPECT_FALSE(std::filesystem::exists(cursorPath()));

  // Without the lock file it is refused before the login.
  std::filesystem::remove(dir.path() / "wrenrelay.lock");
  // Needed again because the mode was set back to 0700 after the first run.
  options = optionsForAReadOnlyDirectory(dir, &why);
  runs.push_back(std::make_unique<RelayProcess>(dir.path(), *options));
  RelayProcess& second = *runs.back();
  std::optional<ProcessEnd> secondEnd = second.waitExit(kBound);
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_TRUE(secondEnd);
  EXPECT_EQ(secondEnd->exitCode, 1);
  EXPECT_EQ(second.stdoutText(), bannerThroughMatrixHeading());
  // Why it could not be made, not that it is missing.
  std::string secondErr = second.stderrText();
  // Which text appears depends on the way chosen above: the mode gives "Permission denied", the
  // read-only mount gives "Read-only file system".
  EXPECT_TRUE(secondErr.find(" open wrenrelay.lock: Permission denied; ") != std::string::npos ||
              secondErr.find(" open wrenrelay.lock: Read-only file system; ") != std::string::npos)
      << second.stderrText();
  // The one login is from the first relay; the second stopped before its own.
  EXPECT_EQ(homeserver.loginRequests().size(), 1u);
  EXPECT_EQ(homeserver.sendAttempts(), 0);
}

// Both relays start at nearly the same time, so either may get the lock. The test finds out which
// one left and goes on with the other.
TEST_F(DmEventsRelay, TwoRelaysInOneDirectoryForwardEachMessageOnce) {
  writeCursor(api.addMessage("alice", "already forwarded"));
  RelayProcess& first = start();
  RelayProcess& second = start();
  // One of them takes the lock; the other leaves before its login.
  std::optional<ProcessEnd> end;
  RelayProcess* loser = nullptr;
  // Asks the two in turn for 50 ms each, since waiting at length for one would waste the whole
  // limit if that one had won.
  for (auto deadline = std::chrono::steady_clock::now() + kBound;
       !loser && std::chrono::steady_clock::now() < deadline;) {
    for (RelayProcess* relay : {&first, &second}) {
      if ((end = relay->waitExit(50ms))) {
        loser = relay;
        break;
      }
    }
  }
  ASSERT_TRUE(loser);
  // Waits for the exit a second time, so this relies on waitExit() giving the result of a finished
  // process again.
  expectEndedBeforeTheLogin(*loser, " another wrenrelay is running in this directory\n");
  RelayProcess& winner = loser == &first ? second : first;
  std::vector<std::string> expected;
  for (int i = 1; i <= 12; ++i) {
    // Sent after the loser has gone, so these messages test the relay that stayed.
    api.addMessage("kate", std::to_string(i));
    expected.push_back(forwardedBody("kate", std::to_string(i)));
  }
  ASSERT_TRUE(homeserver.waitForEvents(12, kBound)) << winner.stderrText();
  ASSERT_TRUE(waitForCursor(api.events().front().id));
  EXPECT_EQ(deliveredBodies(), expected);
  // Two relays would send the same transaction IDs and the homeserver would merge them, so the
  // list of events could not show a double forward. The number of attempts can.
  EXPECT_EQ(homeserver.sendAttempts(), 12);
  EXPECT_EQ(homeserver.loginRequests().size(), 1u);
  EXPECT_EQ(winner.stderrText(), "");
}

// A page as X might send it, events in the given order; `users` for the
// expansion.
std::string pageBody(const std::vector<std::string>& events, const std::string& nextToken = "",
                     const std::string& users = R"({"id":"2001","username":"mia"})") {
  std::string body = R"({"data":[)";
  // Puts a comma before each event but the first. An empty list gives an empty array.
  for (size_t i = 0; i < events.size(); ++i) body += (i ? "," : "") + events[i];
  body += R"(],"includes":{"users":[)" + users + "]}";
  // Without a token the whole "meta" member is left out, which makes this the last page.
  if (!nextToken.empty()) body += R"(,"meta":{"next_token":")" + nextToken + "\"}";
  return body + "}";
}

// The text goes into the JSON as it is, so callers must pass text that needs no escaping. Sender
// 2001 is the user that pageBody() lists by default.
std::string messageEvent(const std::string& id, const std::string& text) {
  return R"({"id":")" + id + R"(","event_type":"MessageCreate","text":")" + text +
         R"(","sender_id":"2001","created_at":")" + std::string(kEventTime) + "\"}";
}

// The cursor is at 300 and the page holds 500, 250 and 400. 250 is old and dropped, and the others
// go out in order of ID. Stopping at the first old event would lose 400.
TEST_F(DmEventsRelay, APageOutOfOrderLosesNothing) {
  writeCursor("300");
  api.queueDmEventsAnswers(
      {answerWith(200, pageBody({messageEvent("500", "five hundred"), messageEvent("250", "old"),
                                 messageEvent("400", "four hundred")}))});
  RelayProcess& relay = start();
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << relay.stderrText();
  ASSERT_TRUE(waitForCursor("500"));
  EXPECT_EQ(deliveredBodies(), (std::vector<std::string>{forwardedBody("mia", "four hundred"),
                                                         forwardedBody("mia", "five hundred")}));
  EXPECT_EQ(relay.stderrText(), "");
}

// The second page offers the token that led to it. Following it could go round in circles until
// the page limit, so the walk stops there, and both pages are still forwarded from the oldest on.
TEST_F(DmEventsRelay, ARepeatedNextTokenEndsTheWalkWithWhatItRead) {
  writeCursor("300");
  api.queueDmEventsAnswers({answerWith(200, pageBody({messageEvent("900", "newest")}, "again")),
                            answerWith(200, pageBody({messageEvent("800", "older")}, "again"))});
  RelayProcess& relay = start();
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << relay.stderrText();
  ASSERT_TRUE(waitForCursor("900"));
  EXPECT_EQ(deliveredBodies(), (std::vector<std::string>{forwardedBody("mia", "older"),
                                                         forwardedBody("mia", "newest")}));
  // The next poll starts from the newest page again.
  ASSERT_TRUE(api.waitForDmEventsRequests(3, kBound));
  std::vector<TwitterRequest> requests = api.dmEventsRequests();
  // The token was followed once; the next request, of the following poll, carries none.
  EXPECT_EQ(queryValue(requests[1].request, "pagination_token"), "again");
  EXPECT_EQ(queryValue(requests[2].request, "pagination_token"), "");
  EXPECT_EQ(logMessages(relay.stderrText()),
            "GET " + api.apiEndpoint() +
                "2/dm_events: a next_token came again within one poll; the pages before it are "
                "forwarded\n");
}

// Puts three flawed events on one page: 400 has a raw control character, 300 has no event type and
// 200 names no sender. The first two are still forwarded and the last is skipped with a log line.
TEST_F(DmEventsRelay, AMalformedEventDoesNotHoldUpThePage) {
  writeCursor("100");
  // The expansion lists the owner alone, so sender 2001 has no username to look up.
  const std::string owner = R"({"id":"1001","username":"wrenowner"})";
  api.queueDmEventsAnswers(
      {answerWith(200, pageBody({R"({"id":"400","event_type":"MessageCreate","text":"bell)"
                                 "\x07"
                                 R"(end","sender_id":"2001"})",
                                 R"({"id":"300","text":"untyped","sender_id":"2001"})",
                                 R"({"id":"200","event_type":"MessageCreate","text":"whose?"})"},
                                "", owner))});
  RelayProcess& relay = start();
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << relay.stderrText();
  // The newest ID on the page, so the skipped event 200 is behind the cursor and is not read
  // again.
  ASSERT_TRUE(waitForCursor("400"));
  // Without the sender's username in the expansion the room gets its ID.
  EXPECT_EQ(deliveredBodies(), (std::vector<std::string>{"[NEW DM] - at \n@2001: untyped",
                                                         "[NEW DM] - at \n@2001: bell\xEF\xBF\xBD"
                                                         "end"}));
  // The whole log: the replaced character and the missing type are accepted without a line of
  // their own.
  EXPECT_EQ(logMessages(relay.stderrText()), "direct message 200 names no sender; it is skipped\n");
}

TEST_F(DmEventsRelay, A429WaitsAtLeastThePollIntervalWhateverItsReset) {
  writeCursor(api.addMessage("alice", "already forwarded"));
  // A reset 2 s ahead is raised to the 5 s interval. One that lies 100 s in the past tells nothing
  // about the window, so the wait is 900 s, as with no reset time.
  static const struct {
    const char* what;
    const char* pollSeconds;
    std::int64_t resetIn;
    const char* logged;
  } cases[] = {
      {"a reset sooner than the poll interval", "5", 2, "next poll in 5 s\n"},
      {"a reset in the past", "1", -100, "next poll in 900 s\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TwitterSettings settings = twitterSettingsFor(api);
    // Replaces the list of extra members, so the intake has to be named again next to the new
    // interval.
    settings.moreMembers = {{"intake", "\"dm_events\""}, {"poll_seconds", c.pollSeconds}};
    writeTwitterConfig(dir, settings);
    size_t before = api.dmEventsRequests().size();
    api.queueDmEventsAnswers(
        {answerWith(429, R"({"title":"Too Many Requests","status":429})",
                    {{"Content-Type", "application/json"},
                     {"x-rate-limit-remaining", "0"},
                     {"x-rate-limit-reset", std::to_string(unixNow() + c.resetIn)}})});
    RelayProcess& relay = start();
    ASSERT_TRUE(relay.waitForStderr(c.logged, kBound)) << relay.stderrText();
    EXPECT_NE(relay.stderrText().find("(rate limited); "), std::string::npos);
    // 2.5 s lies beyond the 2 s reset of the first case and the 1 s interval of the second, so a
    // relay that went by either would have polled by then.
    EXPECT_FALSE(api.waitForDmEventsRequests(before + 2, 2500ms));
    relay.signal(SIGKILL);
    relay.waitExit(kBound);
  }
}

// The redirect counts as a failed poll: it is logged and polled again after 1 s, whereas a refusal
// would have ended the intake.
TEST_F(DmEventsRelay, ARedirectOfASignedRequestIsAFailedAnswerNotARefusal) {
  writeCursor(api.addMessage("alice", "already forwarded"));
  std::string elsewhere = api.apiEndpoint();
  // Puts a user name and password into the redirect's address, right after the "//", to check that
  // the log does not show them.
  elsewhere.insert(elsewhere.find("//") + 2, "someone:secret@");
  api.queueDmEventsAnswers({redirectTo(307, elsewhere + "2/dm_events_moved")});
  std::string later = api.addMessage("nina", "after the redirect");
  RelayProcess& relay = start();
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  EXPECT_EQ(deliveredBodies(),
            std::vector<std::string>{forwardedBody("nina", "after the redirect")});
  std::string masked = api.apiEndpoint();
  // The same address as the log should show it, with the user name and password replaced by
  // asterisks.
  masked.insert(masked.find("//") + 2, "***@");
  EXPECT_EQ(logMessages(relay.stderrText()),
            "GET " + api.apiEndpoint() + "2/dm_events: status 307, redirect to " + masked +
                "2/dm_events_moved not followed; next poll in 1 s\n");
  // Looks at all requests the API received, to show that none went to the redirect's target.
  for (const TwitterRequest& r : api.requests()) EXPECT_NE(r.request.path, "/2/dm_events_moved");
}

// A homeserver that rejects even a fresh token would otherwise cause one login for each attempt to
// send. The message is held meanwhile and the cursor stays before it.
TEST_F(DmEventsRelay, ANewTokenRefusedAtOnceStopsTheLoginsForAMinute) {
  writeCursor(api.addMessage("alice", "already forwarded"));
  // More refusals than the test should use up, so that no attempt succeeds by running past the end
  // of the queue.
  homeserver.queueSendAnswers(std::vector<ScriptedAnswer>(
      50, answerWith(401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"Unknown token"})")));
  api.addMessage("omar", "stuck");
  RelayProcess& relay = start();
  // Three more polls (the held forward backs off: 1 s, 2 s, 4 s), each
  // trying the same message again.
  ASSERT_TRUE(api.waitForDmEventsRequests(4, kBound)) << relay.stderrText();
  ASSERT_TRUE(relay.waitForStderr("within a minute of a failed login", kBound));
  EXPECT_EQ(homeserver.loginRequests().size(), 2u);  // the start-up login and one more
  std::string err = relay.stderrText();
  EXPECT_EQ(occurrences(err,
                        "; the new access token was refused too, and no other login for a "
                        "minute\n"),
            1u)
      << err;
  // One new login for all the polls; later refusals meet the limit of a minute instead.
  EXPECT_EQ(occurrences(err, "; logging in again\n"), 1u) << err;
  EXPECT_GE(occurrences(err, "; the message is held and sent again at the next poll: "), 2u) << err;
  // The newest event comes first, so index 0 is the message that is stuck and index 1 the one
  // already forwarded. The cursor must still be at the latter.
  EXPECT_EQ(cursorInFile(cursorText())->lastEventId, *decimalUint64(api.events()[1].id));
}

// When the account check fails the relay does not know the account's ID, so it compares the
// sender's username with the configured screen name.
TEST_F(DmEventsRelay, WithoutTheAccountCheckOwnMessagesAreKnownByScreenName) {
  api.setUsersMeAnswer(answerWith(503, R"({"title":"Service Unavailable"})"));
  TwitterSettings settings = twitterSettingsFor(api);
  settings.screenName = "WrenOwner";  // usernames are case-insensitive
  writeTwitterConfig(dir, settings);
  writeCursor(api.addMessage("alice", "already forwarded"));
  // Older than the message for the room, so it would be delivered first if it were not recognised.
  api.addMessage(kOwnerScreenName, "my own");
  api.addMessage("alice", "for the room");
  RelayProcess& relay = start();
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  // The cursor reaches the newest event, so the account's own message was passed over and not held
  // back.
  ASSERT_TRUE(waitForCursor(api.events().front().id));
  EXPECT_EQ(deliveredBodies(), std::vector<std::string>{forwardedBody("alice", "for the room")});
  std::string out = relay.stdoutText();
  // The account line is still printed, with the name and the creation date left empty.
  EXPECT_NE(out.find("username: " + cyan(" @") + "user created on: " + cyan("") + "\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(std::regex_match(relay.stderrText(), kLogLines)) << relay.stderrText();
  // The status with X's own title for it, then what the relay does instead.
  EXPECT_NE(relay.stderrText().find("/2/users/me: status 503: Service Unavailable; the account's "
                                    "own messages are recognised by screenName \"WrenOwner\" "
                                    "instead\n"),
            std::string::npos)
      << relay.stderrText();
}

}  // namespace
