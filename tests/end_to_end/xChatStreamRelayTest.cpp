// The built relay end to end in the x_chat intake with the X Activity API
// stream ("x_chat_delivery" "stream", the default), against the stand-in
// homeserver and the stand-in X Chat API with its Activity API, whose
// deliveries carry really encrypted events made with X's Chat XDK. "Before
// the next poll" is told by the stand-in's count of polls, never by a clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "consoleText.h"
#include "fakeHomeserver.h"
#include "fakeXChatApi.h"
#include "relayProcess.h"
#include "twitter_api/twitterTime.h"
#include "xChatKept.h"
#include "xChatKeyFile.h"
#include "xChatRelayFixture.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// The longest a single wait may last before it counts as failed. Waits end as soon as their
// condition holds, so a passing run does not pay for the margin.
constexpr auto kBound = 30s;

// Each value is the index of a step in the array sharedWorld() builds, so the two orders must
// match: kForged is 4, the fifth push. A step put in the middle has to be added at the same place
// in both.
enum Step {
  kOldFromAlice,
  kOldFromBob,
  kHelloFromAlice,
  kCafeFromBob,
  kForged,
  kFirstInGap,
  kSecondInGap,
};

Json step(std::string kind, std::string conversation, std::string sender, std::string text) {
  return xChatStep(std::move(kind), std::move(conversation), std::move(sender), {{"text", text}});
}

// Built on the first call and shared by every test in the process, so the encrypted events are
// made once. It is const because a change made by one test would reach the others.
const Json& sharedWorld() {
  static const Json world = [] {
    Json steps = Json::array();
    steps.push_back(step("message", "1000-2001", "2001", "from yesterday"));
    steps.push_back(step("message", "1000-2002", "2002", "also old"));
    // Everything later is written after the relay's first start.
    steps.push_back(step("message", "1000-2001", "2001", "hello \"relay\"\nfrom alice"));
    // 600000 ms is ten minutes ahead of the moment the world is built, which keeps the message
    // newer than a relay started within that time. back() is the step just pushed, so this line
    // must directly follow its push.
    steps.back()["created_at_msec"] = std::to_string(nowMsec() + 600000);
    steps.push_back(step("message", "1000-2002", "2002", "caf\xc3\xa9 \xe2\x98\x83"));
    // TearDown() searches every run's stderr for this exact text; change it in both places or that
    // check stops proving anything.
    steps.push_back(step("forged", "1000-2002", "2002", "forged words"));
    steps.push_back(step("message", "1000-2001", "2001", "first in the gap"));
    steps.push_back(step("message", "1000-2002", "2002", "second in the gap"));
    return buildXChatWorld(aliceAndBobScript(nowMsec(), steps));
  }();
  return world;
}

// Overlapping matches count too, since the search resumes one character after the last match: "aa"
// is found twice in "aaa".
size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class XChatStreamRelay : public XChatRelayFixture {
 protected:
  // kOldFromBob is the later of the two old messages. Tests call api.releaseThrough() to let the
  // poll serve the steps after it.
  XChatStreamRelay() : XChatRelayFixture(sharedWorld(), sharedWorld(), kOldFromBob) {}

  void SetUp() override {
    XChatRelayFixture::SetUp();
    // Sixty seconds is longer than kBound, so a single wait begun right after the start's poll
    // ends before the next poll is due. Tests that need further polls set one second instead.
    useSettings(60, "");
  }
  void TearDown() override {
    XChatRelayFixture::TearDown();
    for (const std::unique_ptr<RelayProcess>& run : runs) {
      EXPECT_EQ(run->stderrText().find("forged words"), std::string::npos);
    }
    EXPECT_EQ(api.activity().faults(), std::vector<std::string>{});
  }
  std::vector<std::string> secrets() override {
    std::vector<std::string> secrets = XChatRelayFixture::secrets();
    // Read at the time of the call, because app tokens are issued while the relay runs and are not
    // known when the test is set up.
    for (const std::string& issued : api.activity().issuedAppTokens()) secrets.push_back(issued);
    return secrets;
  }

  // `delivery` "" leaves "x_chat_delivery" out: the stream, by default.
  void useSettings(int pollSeconds, const std::string& delivery) {
    TwitterSettings settings = twitterSettingsFor(api);
    // Both members are taken out before they are added again, so neither can stand twice in the
    // written config. The values are raw JSON text, which is why the delivery goes through dump():
    // poll becomes "poll" with its quotes.
    std::erase_if(settings.moreMembers, [](const auto& member) {
      return member.first == "poll_seconds" || member.first == "x_chat_delivery";
    });
    settings.moreMembers.emplace_back("poll_seconds", std::to_string(pollSeconds));
    if (!delivery.empty())
      settings.moreMembers.emplace_back("x_chat_delivery", Json(delivery).dump());
    writeTwitterConfig(dir, settings);
  }

  // Started, polled once and connected to the stream.
  RelayProcess& startStreaming() {
    // Read before the start, so the wait is for a new connection and not one left from an earlier
    // run: after one earlier connection it waits for the second.
    int connects = api.activity().streamConnects();
    RelayProcess& relay = start();
    EXPECT_TRUE(api.activity().waitForStreamConnects(connects + 1, kBound)) << relay.stderrText();
    return relay;
  }

  // One GET of the conversation list stands for one poll. The path is compared whole, so requests
  // for a single conversation are not counted.
  size_t polls() const {
    size_t count = 0;
    for (const TwitterRequest& r : api.requests()) {
      if (r.request.method == "GET" && r.request.path == "/2/chat/conversations") ++count;
    }
    return count;
  }

  bool waitForPolls(size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (polls() >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The body the room must hold for a step, with the time and text taken from the event itself.
  // The world's script names senders by ID, such as 2001, so the caller gives the name shown after
  // the @.
  std::string forwarded(int stepIndex, std::string_view sender) const {
    const Json& event = eventOfStep(world, stepIndex);
    return "[NEW DM] - at " +
           classicTwitterTimeOfMsec(event["created_at_msec"].get<std::string>()) + "\n@" +
           std::string(sender) + ": " + event["text"].get<std::string>();
  }

  // The orderly end, unlike the SIGKILL in the test of a killed relay. The ASSERT leaves only this
  // function, so a test goes on after a failed stop, with the failure recorded.
  void stop(RelayProcess& relay) {
    relay.signal(SIGTERM);
    ASSERT_TRUE(relay.waitExit(kBound));
  }
};

TEST_F(XChatStreamRelay, ADeliveryIsInTheRoomBeforeTheNextPollAndNeitherPathRepeatsIt) {
  RelayProcess& first = startStreaming();
  size_t pollsBefore = polls();
  EXPECT_EQ(pollsBefore, 1u);
  api.activity().deliverStep(kHelloFromAlice);
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << first.stderrText();
  // No poll has run since the start's: the stream brought it.
  EXPECT_EQ(polls(), pollsBefore);
  EXPECT_EQ(bodies(), std::vector<std::string>{forwarded(kHelloFromAlice, "alice")});
  EXPECT_EQ(homeserver.events()[0].txnId, txnIdOf(kHelloFromAlice));

  // X serves it to the poll too; a message then arrives while the relay is
  // stopped, and the stream's log holds it where no one reads it.
  api.releaseThrough(kHelloFromAlice);
  stop(first);
  api.activity().deliverStep(kCafeFromBob);
  api.releaseThrough(kCafeFromBob);
  RelayProcess& second = startStreaming();
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << second.stderrText();
  stop(second);
  // A third start with nothing new: both messages are within the poll's reach by now, and the room
  // must still hold just the two.
  startStreaming();
  EXPECT_EQ(bodies(), (std::vector<std::string>{forwarded(kHelloFromAlice, "alice"),
                                                forwarded(kCafeFromBob, "bob")}));
  // Three starts, one subscription, made with the account's user context.
  EXPECT_EQ(api.activity().subscriptionsCreated(), 1);
  EXPECT_EQ(api.activity().subscriptions().size(), 1u);
  EXPECT_EQ(countOf(first.stderrText(), "X Activity API subscription "), 1u) << first.stderrText();
}

TEST_F(XChatStreamRelay, TheRelaysOwnSubscriptionIsFoundAmongOthersAndReused) {
  // One subscription to a page puts the relay's own, added last, on the third page, so it is found
  // only if the relay follows the pages to the end.
  api.activity().setSubscriptionsPageSize(1);
  // The two decoys each differ from the relay's own in one thing, this one in its tag and the next
  // in its event type, so a match on either alone would pick the wrong one.
  api.activity().addSubscription("chat.received", "1000", "another-tool");
  api.activity().addSubscription("chat.sent", "1000", "wrenrelay");
  std::string own = api.activity().addSubscription("chat.received", "1000", "wrenrelay");
  for (int run = 0; run < 3; ++run) stop(startStreaming());
  EXPECT_EQ(api.activity().subscriptionsCreated(), 0);
  EXPECT_EQ(api.activity().subscriptions().size(), 3u);
  EXPECT_EQ(api.activity().subscriptions().back()["subscription_id"], own);
}

// Runs the built wrenrelay-keys in the relay's directory.
struct KeysRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// The output is read after the wait, when the process has written all it will. If it does not end
// within kBound the exit code stays -1, which no check for 0 accepts.
KeysRun runKeys(const TempDir& dir, std::string command) {
  RelayOptions options;
  options.binary = WRENRELAY_KEYS_BINARY;
  options.arguments = {std::move(command)};
  RelayProcess process(dir.path(), options);
  std::optional<ProcessEnd> end = process.waitExit(kBound);
  EXPECT_TRUE(end.has_value()) << "wrenrelay-keys did not end";
  return {end ? end->exitCode : -1, process.stdoutText(), process.stderrText()};
}

TEST_F(XChatStreamRelay, UnsubscribeRemovesOnlyTheRelaysOwnAndStatusSaysWhetherItExists) {
  std::string other = api.activity().addSubscription("chat.received", "1000", "another-tool");
  stop(startStreaming());
  Json listed = api.activity().subscriptions();
  ASSERT_EQ(listed.size(), 2u);
  // The other tool's subscription was added before the relay started, so the last one listed is
  // the relay's own.
  std::string own = listed.back()["subscription_id"];
  const std::string line = "\nX Activity API subscription: ";

  KeysRun before = runKeys(dir, "status");
  EXPECT_NE(before.out.find(line + own + " (chat.received for the account, tag \"wrenrelay\")\n"),
            std::string::npos)
      << before.out << before.err;
  KeysRun removed = runKeys(dir, "unsubscribe");
  EXPECT_EQ(removed.exitCode, 0) << removed.out << removed.err;
  EXPECT_TRUE(removed.out.starts_with("X Activity API subscription " + own + " removed: "))
      << removed.out;
  ASSERT_EQ(api.activity().subscriptions().size(), 1u);
  EXPECT_EQ(api.activity().subscriptions()[0]["subscription_id"], other);
  KeysRun after = runKeys(dir, "status");
  EXPECT_NE(after.out.find(line + "none ("), std::string::npos) << after.out;
  KeysRun again = runKeys(dir, "unsubscribe");
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.out, "X Activity API subscription: none; nothing to remove\n");
  // runKeys() starts its own process, which does not enter the fixture's `runs`, so its output is
  // searched for secrets here.
  for (const KeysRun& run : {before, removed, after, again}) {
    for (const std::string& issued : api.activity().issuedAppTokens())
      EXPECT_EQ((run.out + run.err).find(issued), std::string::npos);
    EXPECT_EQ((run.out + run.err).find(api.keys().consumerSecret), std::string::npos);
  }
}

TEST_F(XChatStreamRelay, RefusedForTheAccessLevelItPollsAsBeforeWithOneLine) {
  useSettings(1, "");
  api.activity().refuseWith403(true);
  RelayProcess& relay = start();
  api.releaseThrough(kHelloFromAlice);
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  // Two more polls after the forward give a repeated message or a second log line the chance to
  // appear before the checks below.
  ASSERT_TRUE(waitForPolls(polls() + 2)) << relay.stderrText();
  EXPECT_EQ(bodies(), std::vector<std::string>{forwarded(kHelloFromAlice, "alice")});
  EXPECT_EQ(api.activity().streamConnects(), 0);
  std::string err = relay.stderrText();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(": X does not allow this app the X Activity API at its access level (not "
                     "on the Free tier), so X Chat messages arrive by polling every poll_seconds, "
                     "as with \"x_chat_delivery\": \"poll\"; the stream is tried again in an "
                     "hour\n"),
            std::string::npos)
      << err;
}

TEST_F(XChatStreamRelay, MessagesWhileTheStreamIsAwayAShortWhileComeByTheBackfillOnce) {
  RelayProcess& relay = startStreaming();
  // The hold comes before the drop, so the relay's reconnect is caught and waits. Both messages
  // are then delivered while no stream is open, and only the backfill can bring them.
  api.activity().holdNewStreams(true);
  api.activity().dropStreams();
  ASSERT_TRUE(api.activity().waitForHeldStreams(1, kBound)) << relay.stderrText();
  api.activity().deliverStep(kFirstInGap);
  api.activity().deliverStep(kSecondInGap);
  api.activity().advanceClock(30s);
  api.activity().holdNewStreams(false);
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << relay.stderrText();
  EXPECT_EQ(bodies(), (std::vector<std::string>{forwarded(kFirstInGap, "alice"),
                                                forwarded(kSecondInGap, "bob")}));
  // One entry for each connection: the start's asks for no backfill, the one after the 30 seconds
  // away asks for 1. The poll count below shows that no poll brought the messages instead.
  EXPECT_EQ(api.activity().backfillAsked(), (std::vector<std::string>{"", "1"}));
  EXPECT_EQ(polls(), 1u);
}

TEST_F(XChatStreamRelay, ADeliveryRepeatedIsForwardedOnceAndAForgedOneIsKeptNotForwarded) {
  useSettings(1, "");
  RelayProcess& relay = startStreaming();
  api.activity().deliverStep(kHelloFromAlice);
  api.activity().deliverStep(kHelloFromAlice);
  // X serves the forgery in its conversation as well: the poll keeps it.
  api.releaseThrough(kForged);
  api.activity().deliverStep(kForged);
  api.activity().deliverStep(kCafeFromBob);
  // Three events are two messages and one notice for the forgery, though five steps were served or
  // delivered: the repeat adds nothing, and the forgery counts once by whichever path it came.
  ASSERT_TRUE(homeserver.waitForEvents(3, kBound)) << relay.stderrText();
  size_t pollsNow = polls();
  // One more poll runs before the checks, so a repeat from that side would show.
  ASSERT_TRUE(waitForPolls(pollsNow + 1)) << relay.stderrText();
  EXPECT_EQ(bodies(), (std::vector<std::string>{forwarded(kHelloFromAlice, "alice"),
                                                forwarded(kCafeFromBob, "bob")}));
  EXPECT_EQ(bodies("m.notice").size(), 1u);
  std::optional<std::vector<KeptEvent>> kept = keptInFile(fileOf(dir.path() / kXChatKeptFileName));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().sequenceId, eventOfStep(world, kForged)["id"]);
  EXPECT_NE(relay.stderrText().find(" does not verify or cannot be decrypted ("), std::string::npos)
      << relay.stderrText();
}

TEST_F(XChatStreamRelay, KilledBetweenThePutAndTheSaveTheMessageIsInTheRoomOnce) {
  RelayProcess& first = startStreaming();
  homeserver.delaySendAnswers(5s);
  api.activity().deliverStep(kHelloFromAlice);
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << first.stderrText();
  first.signal(SIGKILL);
  ASSERT_TRUE(first.waitExit(kBound));
  homeserver.delaySendAnswers(0ms);
  api.releaseThrough(kHelloFromAlice);
  RelayProcess& second = startStreaming();
  // The start's poll sent it again under the same transaction ID.
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (homeserver.sendAttempts() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // Two attempts but one body: the homeserver takes a second send with the same transaction ID as
  // the first one repeated.
  EXPECT_EQ(homeserver.sendAttempts(), 2) << second.stderrText();
  EXPECT_EQ(bodies(), std::vector<std::string>{forwarded(kHelloFromAlice, "alice")});
}

TEST_F(XChatStreamRelay, PollDeliveryAsksNothingOfTheActivityApi) {
  useSettings(1, "poll");
  // start() and not startStreaming(), which would wait for a stream connection that this delivery
  // never makes.
  RelayProcess& relay = start();
  api.releaseThrough(kHelloFromAlice);
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  ASSERT_TRUE(waitForPolls(polls() + 2)) << relay.stderrText();
  for (const TwitterRequest& r : api.requests()) {
    EXPECT_FALSE(r.request.path.starts_with("/2/activity/")) << r.request.target;
    EXPECT_NE(r.request.path, kAppTokenPath);
  }
  EXPECT_EQ(relay.stderrText(), "");
}

}  // namespace
