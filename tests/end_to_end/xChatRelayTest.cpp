// The built relay end to end in the x_chat intake, against the stand-in
// homeserver and a stand-in X Chat API that serves really encrypted events
// made with X's Chat XDK (tests/support/xchat/buildWorld.mjs).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "consoleText.h"
#include "fakeHomeserver.h"
#include "fakeXChatApi.h"
#include "platform/unixTime.h"
#include "relayProcess.h"
#include "twitterXChat.h"
#include "twitter_api/twitterTime.h"
#include "xChatCursor.h"
#include "xChatKeyFile.h"
#include "xChatRelayFixture.h"
#include "xChatWalks.h"
#include "xTokens.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

constexpr auto kBound = 30s;

// Steps of the world every test shares, by name.
enum Step {
  // Positions in script()'s list, counted from 0. kHelloFromAlice is 2, and the reaction and the
  // edit name it by that number as their target, so a step that moves has to move in both places.
  kOldFromAlice,
  kOldFromBob,
  kHelloFromAlice,
  kCafeFromBob,
  kOwnMessage,
  kReaction,
  kTyping,
  kReadReceipt,
  kEdit,
  kToTheGroup,
  kRotation,
  kAfterRotation,
  kForged,
  kAfterForgery,
  kNewConversation,
  kBurstStart,  // kBurstSize messages from alice follow
};
constexpr int kBurstSize = 12;
// kBurstStart is 15, so the burst takes the steps 15 to 26 and kLastStep is 15 + 12 - 1 = 26.
constexpr int kLastStep = kBurstStart + kBurstSize - 1;

// The world begins an hour (3600000 ms) before now, so the first two messages are older than the
// relay's start and must stay out of the room. The third is dated ten minutes ahead, and the steps
// after it carry no date of their own. The lead has to cover every test that shares this world,
// because the dates are fixed when it is built.
Json script() {
  std::int64_t now = nowMsec();
  Json steps = Json::array();
  steps.push_back(xChatStep("message", "1000-2001", "2001", {{"text", "from yesterday"}}));
  steps.push_back(xChatStep("message", "1000-2002", "2002", {{"text", "also old"}}));
  // Everything later is written after the relay's first start.
  steps.push_back(xChatStep("message", "1000-2001", "2001",
                            {{"text", "hello \"relay\"\nfrom alice"},
                             {"created_at_msec", std::to_string(now + 600000)}}));
  // UTF-8 written as bytes: c3 a9 is an e with an acute accent, e2 98 83 a snowman. The tests
  // expect the same bytes in the room, so a change of encoding on the way shows up.
  steps.push_back(
      xChatStep("message", "1000-2002", "2002", {{"text", "caf\xc3\xa9 \xe2\x98\x83"}}));
  steps.push_back(xChatStep("message", "1000-2001", "1000", {{"text", "my own message"}}));
  steps.push_back(xChatStep("reaction", "1000-2001", "2001",
                            {{"target", kHelloFromAlice}, {"emoji", "\xf0\x9f\x91\x8d"}}));
  steps.push_back(xChatStep("typing", "1000-2001", "2001"));
  steps.push_back(xChatStep("read_receipt", "1000-2001", "2001"));
  steps.push_back(
      xChatStep("edit", "1000-2001", "2001", {{"target", kHelloFromAlice}, {"text", "hi!"}}));
  // The bare string is the attachment's kind. It gives an m.image event after the text, so this
  // step counts for two events in the tests that wait for a number of them.
  steps.push_back(
      xChatStep("message", "g42", "2002", {{"text", "to the group"}, {"attachments", {"image"}}}));
  steps.push_back(xChatStep("rotate_key", "1000-2001", "2001"));
  steps.push_back(xChatStep("message", "1000-2001", "2001", {{"text", "after the rotation"}}));
  // A good message from the same sender in the same conversation follows the forgery, so a relay
  // that stops at an event it cannot verify is caught.
  steps.push_back(xChatStep("forged", "1000-2002", "2002", {{"text", "forged words"}}));
  steps.push_back(xChatStep("message", "1000-2002", "2002", {{"text", "after the forgery"}}));
  steps.push_back(xChatStep("message", "1000-2003", "2003", {{"text", "a new conversation"}}));
  // The texts count from 1 while the steps count from kBurstStart: "burst 1" is step 15. The tests
  // turn a step back into its text with burst - kBurstStart + 1.
  for (int i = 1; i <= kBurstSize; ++i) {
    steps.push_back(
        xChatStep("message", "1000-2001", "2001", {{"text", "burst " + std::to_string(i)}}));
  }
  return Json{{"account", {{"user_id", "1000"}, {"username", "relayowner"}}},
              {"people",
               {{{"user_id", "2001"}, {"username", "alice"}},
                {{"user_id", "2002"}, {"username", "bob"}},
                {{"user_id", "2003"}, {"username", "carol"}}}},
              {"conversations",
               {{{"id", "1000-2001"}, {"members", {"1000", "2001"}}},
                {{"id", "1000-2002"}, {"members", {"1000", "2002"}}},
                {{"id", "g42"}, {"members", {"1000", "2001", "2002"}}},
                {{"id", "1000-2003"}, {"members", {"1000", "2003"}}}}},
              {"start_msec", std::to_string(now - 3600000)},
              {"steps", steps}};
}

// The world is built once for the whole file: the XDK's key generation is
// the slow part.
const Json& sharedWorld() {
  static const Json world = buildXChatWorld(script());
  return world;
}

// Works on a copy taken by value, so the shared world still lists carol.
Json withCarolUnlisted(Json world) {
  for (Json& person : world["people"]) {
    if (person["username"] == "carol") person["unlisted"] = true;
  }
  return world;
}

// Takes the time from the step's event, so a test names just the step, the sender and the words.
// The :: on the inner call is needed: this function hides the global one of the same name, which
// takes three arguments.
std::string forwardedBody(const Json& world, int stepIndex, std::string_view sender,
                          std::string_view text) {
  const Json& event = eventOfStep(world, stepIndex);
  return ::forwardedBody(classicTwitterTimeOfMsec(event["created_at_msec"].get<std::string>()),
                         sender, text);
}

// The stat line reads like "123 (node) Z 1 ...": the state stands two characters after the closing
// parenthesis, and the last one is searched because a program name may hold parentheses itself. A
// zombie counts as ended, since it runs no more and just waits to be reaped. A line that does not
// parse counts as alive, so the callers look again.
bool isGoneOrZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  size_t paren = text.rfind(')');
  return paren != std::string::npos && text.size() > paren + 2 && text[paren + 2] == 'Z';
}

// The mode is set after the write, whatever the file was created with. 0600 is the default because
// the relay refuses a key file that others may read. The keys and the version are Json so that a
// test can put any value in their place.
void writeKeyFile(const TempDir& dir, const Json& privateKeys, const Json& version,
                  mode_t mode = 0600) {
  dir.write(kXChatKeysFileName,
            Json{{"private_keys", privateKeys}, {"key_version", version}}.dump());
  ::chmod((dir.path() / kXChatKeysFileName).c_str(), mode);
}

// The two old messages are out from the beginning. Tests that need new ones therefore wait until
// the cursor has reached kOldFromBob and release further steps after that; without the wait, a new
// message could be out before the relay had taken its first cursor.
class XChatRelay : public XChatRelayFixture {
 public:
  // carol is in no listing's users: her name comes from 2/users/{id}.
  XChatRelay() : XChatRelayFixture(sharedWorld(), withCarolUnlisted(sharedWorld()), kOldFromBob) {}

  // Looks at the token endpoint after the base class has finished. It must have noted no fault in
  // any test, those without OAuth 2.0 client keys included.
  void TearDown() override {
    XChatRelayFixture::TearDown();
    EXPECT_EQ(tokens().faults(), std::vector<std::string>{});
  }
  // The token endpoint is asked at the time of the call, so tokens issued while the relay was
  // running are in the list too, not just the keys written beforehand.
  std::vector<std::string> secrets() override {
    std::vector<std::string> secrets = XChatRelayFixture::secrets();
    secrets.push_back(api.tokenEndpoint().app().clientSecret);
    for (const std::string& issued : api.tokenEndpoint().issuedSecrets()) secrets.push_back(issued);
    return secrets;
  }

  TwitterSettings twitterSettings() { return twitterSettingsFor(api); }

  FakeTokenEndpoint& tokens() { return api.tokenEndpoint(); }

  // The app's OAuth 2.0 client keys beside the OAuth 1.0a user tokens.
  void useOAuth2Client() {
    // Has to be called before start(), as it writes the whole configuration again. The added
    // values are raw JSON text, hence dump(), which puts the quotes around a string; a number such
    // as poll_seconds goes in without them.
    TwitterSettings settings = twitterSettings();
    const OAuth2App& app = tokens().app();
    settings.moreMembers.emplace_back("oauth2_client_id", Json(app.clientId).dump());
    settings.moreMembers.emplace_back("oauth2_client_secret", Json(app.clientSecret).dump());
    writeTwitterConfig(dir, settings);
  }

  // Every chat request carried the live Bearer token, none a signature.
  void expectEveryChatRequestBearer() const {
    // Requests to the token endpoint are left out, because that is where the Bearer token comes
    // from. The count at the end guards against an empty log, in which the loop would find nothing
    // to object to.
    size_t chatRequests = 0;
    for (const TwitterRequest& r : api.requests()) {
      if (r.request.path == kTokenPath) continue;
      ++chatRequests;
      EXPECT_TRUE(r.request.header("Authorization").starts_with("Bearer ")) << r.request.target;
    }
    EXPECT_GE(chatRequests, 4u);
  }

  void writeKeys(const Json& privateKeys, const Json& version, mode_t mode = 0600) {
    writeKeyFile(dir, privateKeys, version, mode);
  }

  // The forwarded messages; the relay's notices of kept events are m.notice.
  std::vector<std::string> deliveredBodies() const { return bodies("m.text"); }
  std::vector<std::string> noticeBodies() const { return bodies("m.notice"); }
};

// Takes one first run through three stages: the start, which forwards nothing; the steps up to the
// group, which give four events; the rotation and the forgery, which give three more. Each later
// stage waits for the events and then for the cursor, because a reaction or a read receipt leaves
// no trace in the room and the cursor alone shows that it was handled.
TEST_F(XChatRelay, FirstStartForwardsOnlyLaterTextMessagesFromOthersInOrder) {
  RelayProcess& relay = start();
  // The awaited text ends the last line of the start, so the whole output can be compared without
  // a race.
  ASSERT_TRUE(relay.waitForStdout("not forwarded\n", kBound)) << relay.stderrText();
  EXPECT_EQ(relay.stdoutText(),
            bannerThroughMatrixHeading() + "matrix token: " + cyan("********") + "\n" +
                purple("------twitter------") +
                "twitterConfig.json read comlete\n"
                "connecting to twitter api --> connection successful\n"
                "username: " +
                cyan("Wren Owner @relayowner") + "Location: " + red("Lisbon") +
                "user created on: " + cyan("Mon Jan 02 10:00:00 +0000 2012") + "\n" +
                purple("------starting to listen------") +
                "Starting Stream...\n"
                "xChatCursor.json started: X Chat messages from before this start are not "
                "forwarded\n");
  ASSERT_TRUE(waitUntilHandled({"1000-2001", "1000-2002"}, kOldFromBob)) << relay.stderrText();
  struct stat status {};
  ASSERT_EQ(::stat((dir.path() / kXChatCursorFileName).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_TRUE(homeserver.events().empty());

  // Two conversations and a group: oldest new message first; the account's
  // own message, the reaction, typing, read receipt and edit stay out; the
  // group's photo follows its text as an image.
  api.releaseThrough(kToTheGroup);
  ASSERT_TRUE(homeserver.waitForEvents(4, kBound)) << relay.stderrText();
  ASSERT_TRUE(waitUntilHandled({"1000-2001", "1000-2002", "g42"}, kToTheGroup));
  // A key rotation, then a forged message between two good ones: it is kept
  // and the room hears of it, never its words.
  api.releaseThrough(kAfterForgery);
  ASSERT_TRUE(homeserver.waitForEvents(7, kBound)) << relay.stderrText();
  ASSERT_TRUE(waitUntilHandled({"1000-2001", "1000-2002", "g42"}, kAfterForgery));

  EXPECT_EQ(deliveredBodies(),
            (std::vector<std::string>{
                forwardedBody(world, kHelloFromAlice, "alice", "hello \"relay\"\nfrom alice"),
                forwardedBody(world, kCafeFromBob, "bob", "caf\xc3\xa9 \xe2\x98\x83"),
                forwardedBody(world, kToTheGroup, "bob", "to the group"),
                forwardedBody(world, kAfterRotation, "alice", "after the rotation"),
                forwardedBody(world, kAfterForgery, "bob", "after the forgery")}));
  EXPECT_EQ(noticeBodies(),
            std::vector<std::string>{
                "[X Chat] a message from @bob at " +
                classicTwitterTimeOfMsec(
                    eventOfStep(world, kForged)["created_at_msec"].get<std::string>()) +
                " could not be opened by this relay (its signature does not verify); it is kept "
                "and tried again after an update"});
  // Events 0 to 6 are hello, bob's first new message, the group's text, its image, the message
  // after the rotation, the notice and the message after the forgery. The notice's ID is made of
  // the conversation and the event ID, so it is the same in every run.
  std::vector<DeliveredEvent> events = homeserver.events();
  EXPECT_EQ(events[0].txnId, txnIdOf(kHelloFromAlice));
  EXPECT_EQ(events[3].msgtype, "m.image");
  EXPECT_EQ(events[3].txnId, txnIdOf(kToTheGroup) + "-0");
  EXPECT_EQ(events[5].txnId,
            "xchat-kept-1000-2002-" + eventOfStep(world, kForged)["id"].get<std::string>());
  EXPECT_EQ(events[6].txnId, txnIdOf(kAfterForgery));
  // As many sends as events: nothing was sent a second time and then recognised as a repeat by the
  // homeserver.
  EXPECT_EQ(homeserver.sendAttempts(), 7);
  std::string forgedId = eventOfStep(world, kForged)["id"];
  std::string err = relay.stderrText();
  EXPECT_TRUE(std::regex_match(err, kLogLine)) << err;
  EXPECT_TRUE(logMessages(err).starts_with(
      "X Chat event " + forgedId +
      " in conversation 1000-2002 is not forwarded: it does not verify or cannot be decrypted ("))
      << err;
  // The log names the event by its ID; neither its words nor its encoded form may be there. The
  // first 24 characters are enough to find the encoded form even in a line that was shortened.
  EXPECT_EQ(relay.stderrText().find("forged words"), std::string::npos);
  EXPECT_EQ(relay.stderrText().find(
                eventOfStep(world, kForged)["encoded_event"].get<std::string>().substr(0, 24)),
            std::string::npos);
}

// The stop falls at no fixed point: some time after the fourth event, with everything up to step
// 26 released. The second run has to go on from the saved cursor, so a message sent twice or left
// out between the two runs shows up in the counts below. The conversation with carol begins in the
// same span.
TEST_F(XChatRelay, ARestartMidBurstAndAConversationStartedMeanwhileGiveEveryMessageOnce) {
  RelayProcess& first = start();
  ASSERT_TRUE(waitUntilHandled({"1000-2001", "1000-2002"}, kOldFromBob)) << first.stderrText();
  // The burst alone, without the steps between.
  api.releaseThrough(kHelloFromAlice);
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << first.stderrText();
  api.releaseThrough(kLastStep);
  ASSERT_TRUE(homeserver.waitForEvents(4, kBound)) << first.stderrText();
  first.signal(SIGTERM);
  std::optional<ProcessEnd> end = first.waitExit(kBound);
  ASSERT_TRUE(end);
  // The relay ends by the signal itself while its intake is running. Once the intake has ended,
  // the same signal gives exit code 0, as the test of refused credentials shows.
  EXPECT_EQ(end->termSignal, SIGTERM);

  RelayProcess& second = start();
  ASSERT_TRUE(waitUntilHandled({"1000-2001", "1000-2002", "g42", "1000-2003"}, kLastStep))
      << second.stderrText() << fileOf(dir.path() / kXChatCursorFileName);
  std::vector<std::string> bodies = deliveredBodies();
  std::set<std::string> distinct(bodies.begin(), bodies.end());
  // A set drops equal bodies, so equal sizes mean that nothing came twice; the checks after it
  // rule out a gap.
  EXPECT_EQ(distinct.size(), bodies.size());
  for (int burst = kBurstStart; burst <= kLastStep; ++burst) {
    std::string body =
        forwardedBody(world, burst, "alice", "burst " + std::to_string(burst - kBurstStart + 1));
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(), body), 1) << body;
  }
  // carol is in no listing, so her name in this body shows that the relay looked her up by her
  // user ID.
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(),
                       forwardedBody(world, kNewConversation, "carol", "a new conversation")),
            1);
  // Two text messages in each direct conversation, the group's, the new
  // conversation's and the burst.
  EXPECT_EQ(bodies.size(), 6u + kBurstSize);
  // That line belongs to a start without a cursor. Its absence shows that the second run took up
  // the cursor of the first.
  EXPECT_EQ(second.stdoutText().find("xChatCursor.json started"), std::string::npos);
}

// The homeserver refuses the first sends: the messages wait and come in
// order, none lost and none twice, and the log says why they waited.
struct SendRefusal {
  // Becomes part of the test's name through the generator at the end of the list; gtest takes
  // letters, digits and underscores there.
  const char* name;
  int status;
  const char* body;
  int times;  // how many sends in a row it answers
  // A function and not a list, because a line may hold a transaction ID, which needs the fixture's
  // world, and the cases are listed before a fixture exists.
  std::function<std::vector<std::string>(const XChatRelay&)> lines;  // each in the log
};

// gtest finds this overload by the argument's type; without it a failing case would be shown as
// raw bytes.
void PrintTo(const SendRefusal& c, std::ostream* os) { *os << c.name; }

class XChatRelayRefused : public XChatRelay, public ::testing::WithParamInterface<SendRefusal> {};

TEST_P(XChatRelayRefused, TheMessagesWaitAndComeInOrderOnceEach) {
  const SendRefusal& c = GetParam();
  RelayProcess& relay = start();
  ASSERT_TRUE(waitUntilHandled({"1000-2001", "1000-2002"}, kOldFromBob)) << relay.stderrText();
  // Queued before the release, so the first send already meets a refusal. One answer is used per
  // send: twelve 429s outlast the tries of one poll, as the expected line says, while a single 403
  // is enough to hold the message until the next.
  homeserver.queueSendAnswers(std::vector<ScriptedAnswer>(c.times, answerWith(c.status, c.body)));
  api.releaseThrough(kCafeFromBob);
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << relay.stderrText();
  ASSERT_TRUE(waitUntilHandled({"1000-2001", "1000-2002"}, kCafeFromBob));
  // hello was the message that met the refusals, and it still stands first: bob's message may not
  // overtake it while it waits.
  EXPECT_EQ(deliveredBodies(),
            (std::vector<std::string>{
                forwardedBody(world, kHelloFromAlice, "alice", "hello \"relay\"\nfrom alice"),
                forwardedBody(world, kCafeFromBob, "bob", "caf\xc3\xa9 \xe2\x98\x83")}));
  std::string err = logMessages(relay.stderrText());
  for (const std::string& line : c.lines(*this)) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\nnot in:\n" << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    , XChatRelayRefused,
    ::testing::Values(
        SendRefusal{"AHomeserverThatRateLimitsForAWhile", 429,
                    R"({"errcode":"M_LIMIT_EXCEEDED","error":"slow down","retry_after_ms":0})", 12,
                    [](const XChatRelay&) {
                      return std::vector<std::string>{
                          "was not delivered; it is sent again on the next poll"};
                    }},
        SendRefusal{"ARoomThatRefuses", 403,
                    R"({"errcode":"M_FORBIDDEN","error":"not in the room"})", 1,
                    [](const XChatRelay& t) {
                      return std::vector<std::string>{
                          "/send/m.room.message/" + t.txnIdOf(kHelloFromAlice) +
                              ": status 403 M_FORBIDDEN; the message is held and sent again at "
                              "the next poll",
                          "the homeserver accepts forwards again, after 1 held poll"};
                    }}),
    [](const ::testing::TestParamInfo<SendRefusal>& info) { return std::string(info.param.name); });

TEST_F(XChatRelay, ARequestErrorForOneConversationOrUserHoldsUpNothingElse) {
  RelayProcess& relay = start();
  ASSERT_TRUE(waitUntilHandled({"1000-2001", "1000-2002"}, kOldFromBob)) << relay.stderrText();
  ScriptedAnswer notFound = answerWith(404, R"({"title":"Not Found Error","detail":"gone"})");
  // One 404 costs bob's conversation one poll. After that his message is read, but the 404s for
  // his public keys leave it unverified, so it is not forwarded and gets a log line of its own.
  // Alice's message goes out all the same, and the cursor of bob's conversation still moves past
  // the event.
  api.queueAnswers("/2/chat/conversations/1000-2002/events", {notFound});
  api.queueAnswers("/2/users/2002/public_keys", {notFound, notFound});
  api.releaseThrough(kCafeFromBob);
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  ASSERT_TRUE(waitUntilHandled({"1000-2001", "1000-2002"}, kCafeFromBob)) << relay.stderrText();
  EXPECT_EQ(deliveredBodies(),
            std::vector<std::string>{
                forwardedBody(world, kHelloFromAlice, "alice", "hello \"relay\"\nfrom alice")});
  std::string err = logMessages(relay.stderrText());
  std::string base = api.apiEndpoint() + "2/";
  EXPECT_NE(err.find("GET " + base +
                     "chat/conversations/1000-2002/events: status 404: gone; conversation "
                     "1000-2002 is left this poll\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("GET " + base +
                     "users/2002/public_keys: status 404: gone; the events of user 2002 cannot "
                     "be verified\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("X Chat event " + eventOfStep(world, kCafeFromBob)["id"].get<std::string>() +
                     " in conversation 1000-2002 is not forwarded"),
            std::string::npos)
      << err;
}

TEST_F(XChatRelay, AKilledHelperIsRestartedAndNoHelperOutlivesTheRelay) {
  RelayProcess& relay = start();
  ASSERT_TRUE(waitUntilHandled({"1000-2001", "1000-2002"}, kOldFromBob)) << relay.stderrText();
  // The helper is a child process of the relay. Its pid is kept to look into /proc now and to
  // compare it with the pid after the restart.
  std::optional<pid_t> helper = liveChildOf(relay.pid());
  ASSERT_TRUE(helper);
  // Nothing secret on its command line or in its environment.
  std::vector<std::string> secrets{world["account"]["private_keys"], api.keys().accessTokenSecret,
                                   api.keys().consumerSecret, homeserver.account().password};
  std::string procDir = "/proc/" + std::to_string(*helper);
  expectNoSecrets(fileOf(procDir + "/cmdline"), secrets, "the helper's command line");
  expectNoSecrets(fileOf(procDir + "/environ"), secrets, "the helper's environment");
  EXPECT_NE(fileOf(procDir + "/cmdline").find("xchat-helper/helper.mjs"), std::string::npos);

  ::kill(*helper, SIGKILL);
  // Released after the kill, so the next message to open needs a helper that is no longer there.
  // Both messages must still arrive.
  api.releaseThrough(kCafeFromBob);
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << relay.stderrText();
  ASSERT_TRUE(waitUntilHandled({"1000-2001", "1000-2002"}, kCafeFromBob));
  EXPECT_EQ(deliveredBodies().size(), 2u);
  std::string err = logMessages(relay.stderrText());
  // Exactly one line: the restart is told, and neither message is reported as not forwarded.
  EXPECT_TRUE(err.starts_with("the X Chat helper ") && err.ends_with("; restarted\n") &&
              std::count(err.begin(), err.end(), '\n') == 1)
      << err;
  std::optional<pid_t> second = liveChildOf(relay.pid());
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *helper);

  relay.signal(SIGTERM);
  ASSERT_TRUE(relay.waitExit(kBound));
  bool gone = false;
  // Up to 500 looks, 10 ms apart, give the helper about 5 s to end after the relay. It need not
  // have been reaped: isGoneOrZombie() takes a zombie as ended.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = isGoneOrZombie(*second);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the helper " << *second << " outlived the relay";
}

TEST_F(XChatRelay, ABadKeyFileIsOneLineAndExitBeforeTheMatrixLogin) {
  // Each row spoils a good key file in prepare() and gives the start of the expected reason. The
  // first five are told from the file itself. The last three have the right form: "AAAAAAAA" is
  // valid base64 and gets as far as the XDK, and the other two fail against the public keys
  // registered for the account.
  const struct {
    const char* name;
    std::function<void(XChatRelay&)> prepare;
    const char* reason;  // the start of what follows "xChatKeys.json: "
  } cases[] = {
      {"missing", [](XChatRelay& t) { std::filesystem::remove(t.dir.path() / kXChatKeysFileName); },
       "cannot be read (No such file or directory)"},
      {"group-readable",
       [](XChatRelay& t) {
         t.writeKeys(t.world["account"]["private_keys"], t.world["account"]["key_version"], 0640);
       },
       "may be read or written by others than its owner (mode 0640)"},
      {"a directory",
       [](XChatRelay& t) {
         std::filesystem::remove(t.dir.path() / kXChatKeysFileName);
         std::filesystem::create_directory(t.dir.path() / kXChatKeysFileName);
       },
       "is not a regular file"},
      {"not JSON",
       [](XChatRelay& t) {
         t.dir.write(kXChatKeysFileName,
                     "private_keys=" + t.world["account"]["private_keys"].get<std::string>());
       },
       "not {\"private_keys\":\"<base64>\",\"key_version\":\"<digits>\"}"},
      {"not base64",
       [](XChatRelay& t) { t.writeKeys("!!not base64!!", t.world["account"]["key_version"]); },
       "not {\"private_keys\":\"<base64>\",\"key_version\":\"<digits>\"}: \"private_keys\" is not "
       "base64"},
      {"keys the XDK refuses",
       [](XChatRelay& t) { t.writeKeys("AAAAAAAA", t.world["account"]["key_version"]); },
       "the keys are not a Chat XDK key export"},
      {"another account's keys",
       [](XChatRelay& t) { t.writeKeys(t.world["other_keys"], t.world["account"]["key_version"]); },
       "the keys do not match the public key registered for the account"},
      {"an unregistered version",
       [](XChatRelay& t) { t.writeKeys(t.world["account"]["private_keys"], "17"); },
       "no public key is registered for the account under key_version 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(*this);
    // Gives a spoiled file the mode 0600 again, so that its row fails for the content and not for
    // the mode; the group-readable row keeps 0640. The missing file and the directory are no
    // regular files and are left alone.
    if (std::filesystem::is_regular_file(dir.path() / kXChatKeysFileName)) {
      ::chmod((dir.path() / kXChatKeysFileName).c_str(),
              std::string(c.name) == "group-readable" ? 0640 : 0600);
    }
    RelayProcess& relay = start();
    std::optional<ProcessEnd> end = relay.waitExit(kBound);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitCode, 1);
    std::string err = relay.stderrText();
    EXPECT_TRUE(std::regex_match(err, kLogLine)) << err;
    EXPECT_TRUE(logMessages(err).starts_with(std::string(kXChatKeysFileName) + ": " + c.reason))
        << err;
    // This holds for the rows that need an answer from X as well: the key check is finished before
    // the relay turns to the homeserver.
    EXPECT_TRUE(homeserver.loginRequests().empty());
    // remove_all() takes a file, a directory or nothing at all, so it clears up after any row. The
    // good key file is then written again for the next one.
    std::filesystem::remove_all(dir.path() / kXChatKeysFileName);
    writeKeys(world["account"]["private_keys"], world["account"]["key_version"]);
  }
}

// A directory `name` in `dir` whose only program is a "node" running `script`.
std::filesystem::path standInNode(const TempDir& dir, const std::string& name,
                                  const std::string& script) {
  // The stream is a temporary and is closed at the end of its statement, so the script is complete
  // before it becomes executable. It names /bin/sh by its full path because this folder will be
  // the whole PATH; echo, read and exit are built into the shell and need none.
  std::filesystem::path folder = dir.path() / name;
  std::filesystem::create_directory(folder);
  std::ofstream(folder / "node") << "#!/bin/sh\n" << script;
  ::chmod((folder / "node").c_str(), 0755);
  return folder;
}

TEST_F(XChatRelay, NodeMissingTooOldOrOfAnotherProtocolIsOneLineBeforeTheMatrixLogin) {
  // A PATH with only a stand-in "node" that answers as the helper does on an
  // old Node.js, one with no node at all, and one whose "node" answers as a
  // helper of a later protocol would.
  std::filesystem::path oldNode =
      standInNode(dir, "old-node",
                  "echo '{\"ok\":false,\"protocol\":2,\"code\":\"node_too_old\",\"error\":"
                  "\"Node.js 18 or newer is needed; found 16.1.0\"}'\nexit 1\n");
  std::filesystem::path empty = dir.path() / "no-node";
  std::filesystem::create_directory(empty);
  // This one answers and then reads on until its input closes, as a running helper would. The
  // relay must therefore object to protocol number 3 and not to a helper that has ended.
  std::filesystem::path newerNode =
      standInNode(dir, "newer-node",
                  "echo '{\"ok\":true,\"protocol\":3,\"xdk\":\"0.5.0\",\"node\":\"24.0.0\"}'\n"
                  "while read -r line; do :; done\n");
  const struct {
    std::string path;
    std::string line;
  } cases[] = {
      {oldNode.string(), "Node.js 18 or newer is needed; found 16.1.0\n"},
      {empty.string(),
       "the X Chat intake needs Node.js 18 or newer, and \"node\" is not on PATH: run "
       "scripts/install-deps (it installs Debian's nodejs and the Chat XDK)\n"},
      {newerNode.string(),
       "the X Chat helper speaks protocol 3, not protocol 2 of this program: install the "
       "helper that came with it (make install puts it beside the binary)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RelayOptions options;
    options.environment.push_back({"PATH", c.path});
    RelayProcess& relay = start(options);
    std::optional<ProcessEnd> end = relay.waitExit(kBound);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitCode, 1);
    EXPECT_TRUE(std::regex_match(relay.stderrText(), kLogLine)) << relay.stderrText();
    EXPECT_EQ(logMessages(relay.stderrText()), c.line);
    EXPECT_TRUE(homeserver.loginRequests().empty());
  }
}

TEST_F(XChatRelay, ASecondRelayOrADamagedCursorStopsBeforeTheMatrixLogin) {
  RelayProcess& first = start();
  ASSERT_TRUE(waitUntilHandled({"1000-2001", "1000-2002"}, kOldFromBob)) << first.stderrText();
  // Taken after the first run has logged in; the second and the third run must leave the count as
  // it is.
  size_t logins = homeserver.loginRequests().size();
  RelayProcess& second = start();
  std::optional<ProcessEnd> end = second.waitExit(kBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 1);
  EXPECT_EQ(logMessages(second.stderrText()), "another wrenrelay is running in this directory\n");
  // The first run has to be gone before the file is spoiled. Otherwise it could write its own
  // cursor over it, and the third start would fail for the running relay instead. The file below
  // is valid JSON but lacks first_start_msec.
  first.signal(SIGTERM);
  ASSERT_TRUE(first.waitExit(kBound));

  dir.write(kXChatCursorFileName, R"({"conversations":{}})");
  RelayProcess& third = start();
  end = third.waitExit(kBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 1);
  EXPECT_TRUE(logMessages(third.stderrText()).starts_with("xChatCursor.json: not {"))
      << third.stderrText();
  EXPECT_EQ(homeserver.loginRequests().size(), logins);
}

TEST_F(XChatRelay, ARateLimitWhoseResetIsDueWaitsThePollIntervalAllTheSame) {
  TwitterSettings settings = twitterSettings();
  // poll_seconds is already among the extra members, so its value is changed in place and not
  // added a second time. The text is raw JSON, here a number.
  for (auto& [name, value] : settings.moreMembers) {
    if (name == "poll_seconds") value = "120";
  }
  writeTwitterConfig(dir, settings);
  HttpHeaders headers = kJsonContentType;
  // Due well within the poll interval, however slowly the relay starts.
  headers.emplace_back("x-rate-limit-reset", std::to_string(unixNow() + 60));
  api.queueAnswers(
      "/2/chat/conversations",
      {answerWith(429, R"({"title":"Too Many Requests","detail":"slow down"})", headers)});
  RelayProcess& relay = start();
  ASSERT_TRUE(relay.waitForStderr("(rate limited); next poll in", kBound)) << relay.stderrText();
  // The reset is 60 s ahead and the poll interval 120 s, and the longer one must win: a relay that
  // went by the reset alone would announce a wait of 60 s or less. The test reads the announced
  // time and does not sit through it.
  EXPECT_NE(relay.stderrText().find("status 429: slow down (rate limited); next poll in 120 s\n"),
            std::string::npos)
      << relay.stderrText();
}

TEST_F(XChatRelay, RefusedCredentialsEndTheIntakeWithItsLikelyCause) {
  api.queueAnswers("/2/chat/conversations",
                   {answerWith(403, R"({"title":"Forbidden","detail":"not permitted"})")});
  RelayProcess& relay = start();
  // The intake has ended but the process stays until a signal comes, so this is the state to wait
  // for. By then the helper must be gone, and SIGTERM gives exit code 0 and the closing line.
  ASSERT_TRUE(relay.waitUntilAwaitingSignal(kBound)) << relay.stderrText();
  EXPECT_NE(relay.stderrText().find("status 403: not permitted; X refuses the credentials or the "
                                    "app lacks the \"Read, write and Direct Messages\" permission"),
            std::string::npos)
      << relay.stderrText();
  std::optional<pid_t> helper = liveChildOf(relay.pid());
  EXPECT_FALSE(helper) << "the helper runs on after the intake ended";
  relay.signal(SIGTERM);
  std::optional<ProcessEnd> end = relay.waitExit(kBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 0);
  EXPECT_TRUE(relay.stdoutText().ends_with("Stopping Stream...\n"));
}

TEST_F(XChatRelay, TheFirstStartExchangesTheOAuth1TokenThenEveryChatRequestCarriesBearer) {
  // With OAuth 1.0a refused by the API, a request that still went out signed would fail. The run
  // can therefore succeed only if the exchanged token is used throughout.
  api.refuseOAuth1();
  useOAuth2Client();
  RelayProcess& relay = start();
  ASSERT_TRUE(waitUntilHandled({"1000-2001", "1000-2002"}, kOldFromBob)) << relay.stderrText();
  // The exchange comes after the local checks and before the account check,
  // which already carries the new token; the Matrix login follows.
  std::vector<TwitterRequest> all = api.requests();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].request.path, kTokenPath);
  EXPECT_EQ(all[1].request.path, "/2/users/me");
  EXPECT_EQ(tokens().exchanges(), 1);
  // One string spans both lines, so nothing may be printed between the note about the saved tokens
  // and the beginning of the Matrix part.
  EXPECT_NE(relay.stdoutText().find("xTokens.json written: the OAuth 1.0a token was exchanged for "
                                    "OAuth 2.0 tokens\nmatrix token: "),
            std::string::npos)
      << relay.stdoutText();
  std::optional<OAuth2Tokens> saved = xTokensInFile(fileOf(dir.path() / kXTokensFileName));
  ASSERT_TRUE(saved);
  // The file must hold the refresh token that the endpoint still accepts; with an older one the
  // next run could not renew.
  EXPECT_EQ(saved->refreshToken, tokens().liveRefreshToken());

  api.releaseThrough(kHelloFromAlice);
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  ASSERT_TRUE(waitUntilHandled({"1000-2001", "1000-2002"}, kHelloFromAlice));
  EXPECT_EQ(deliveredBodies(),
            std::vector<std::string>{
                forwardedBody(world, kHelloFromAlice, "alice", "hello \"relay\"\nfrom alice")});
  EXPECT_EQ(relay.stderrText(), "");
  expectEveryChatRequestBearer();
  relay.signal(SIGTERM);
  ASSERT_TRUE(relay.waitExit(kBound));

  // A restart uses the saved pair: no second exchange, Bearer from the start.
  RelayProcess& second = start();
  api.releaseThrough(kCafeFromBob);
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << second.stderrText();
  EXPECT_EQ(tokens().exchanges(), 1);
  EXPECT_EQ(second.stdoutText().find("xTokens.json written"), std::string::npos);
  EXPECT_EQ(second.stderrText(), "");
  expectEveryChatRequestBearer();
}

TEST_F(XChatRelay, ShortLivedTokensAreRenewedAcrossABurstWithEveryMessageOnce) {
  api.refuseOAuth1();
  // Short enough for several renewals within the test: the four rounds below pause 1.5 s each,
  // which makes at least 6 s, or two lifetimes.
  tokens().setLifetime(3s);
  useOAuth2Client();
  RelayProcess& relay = start();
  ASSERT_TRUE(waitUntilHandled({"1000-2001", "1000-2002"}, kOldFromBob)) << relay.stderrText();
  api.releaseThrough(kNewConversation);
  ASSERT_TRUE(homeserver.waitForEvents(6, kBound)) << relay.stderrText();
  // The burst in rounds, over several token lifetimes.
  for (int through = kBurstStart + 2; through <= kLastStep; through += 3) {
    // Rounds of three messages: `through` is 17, 20, 23 and 26, so the last round ends exactly at
    // kLastStep. kBurstSize has to stay a multiple of three for that.
    api.releaseThrough(through);
    ASSERT_TRUE(waitUntilHandled({"1000-2001"}, through)) << relay.stderrText();
    std::this_thread::sleep_for(1500ms);
  }
  std::vector<std::string> bodies = deliveredBodies();
  EXPECT_EQ(bodies.size(), 6u + kBurstSize);
  for (int burst = kBurstStart; burst <= kLastStep; ++burst) {
    std::string body =
        forwardedBody(world, burst, "alice", "burst " + std::to_string(burst - kBurstStart + 1));
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(), body), 1) << body;
  }
  std::set<std::string> distinct(bodies.begin(), bodies.end());
  EXPECT_EQ(distinct.size(), bodies.size());
  // Waited for and not just read, because the second renewal may still be under way when the last
  // message has arrived.
  EXPECT_TRUE(tokens().waitForRefreshes(2, kBound));
  EXPECT_EQ(tokens().exchanges(), 1);
  // A refresh token is spent by its use. One used twice would mean that the relay had gone on with
  // an old pair after a renewal.
  EXPECT_EQ(tokens().reusedRefreshTokens(), 0);
  // The forged message's line is the only one: no renewal failed.
  std::string forgedId = eventOfStep(world, kForged)["id"];
  std::string err = relay.stderrText();
  EXPECT_TRUE(logMessages(err).starts_with("X Chat event " + forgedId)) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  expectEveryChatRequestBearer();
  std::optional<OAuth2Tokens> saved = xTokensInFile(fileOf(dir.path() / kXTokensFileName));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->refreshToken, tokens().liveRefreshToken());
}

TEST_F(XChatRelay, WithTheClientKeysABadTokenOrKeyFileStopsBeforeAnyRequestToX) {
  useOAuth2Client();
  // A token file that cannot be trusted, beside a good key file.
  dir.write(kXTokensFileName, R"({"access_token":"a"})");
  RelayProcess& first = start();
  std::optional<ProcessEnd> end = first.waitExit(kBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 1);
  EXPECT_TRUE(logMessages(first.stderrText())
                  .starts_with("xTokens.json: not the tokens this relay writes; repair or remove"))
      << first.stderrText();
  // Removed so that the key file is the one thing wrong in the second run.
  std::filesystem::remove(dir.path() / kXTokensFileName);

  // A key file others may read: no exchange is made for a run that cannot start.
  writeKeys(world["account"]["private_keys"], world["account"]["key_version"], 0640);
  RelayProcess& second = start();
  end = second.waitExit(kBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 1);
  EXPECT_TRUE(
      logMessages(second.stderrText()).starts_with("xChatKeys.json: may be read or written"))
      << second.stderrText();

  // Counted over both runs: the local files are checked before anything is sent, and the token
  // exchange counts as sending.
  EXPECT_EQ(api.requests().size(), 0u);
  EXPECT_EQ(tokens().exchanges(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kXTokensFileName));
  EXPECT_TRUE(homeserver.loginRequests().empty());
}

TEST_F(XChatRelay, AnExchangeXRefusesAtTheFirstStartAsksForAuthorizeBeforeTheMatrixLogin) {
  // Both ways are closed: the API refuses the signature and the token endpoint refuses the
  // exchange. The relay has to end with its two lines and must not fall back on the signature, so
  // the loop at the end accepts no path but that of the token endpoint.
  api.refuseOAuth1();
  tokens().refuseExchanges();
  useOAuth2Client();
  RelayProcess& relay = start();
  std::optional<ProcessEnd> end = relay.waitExit(kBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 1);
  // The keeper's line says what to do; the account check then fails unsent,
  // as every request does once no token is left: X is not blamed for it.
  EXPECT_EQ(logMessages(relay.stderrText()),
            "POST " + api.apiEndpoint() +
                "2/oauth2/token: status 400: invalid_grant: X did not accept the OAuth 1.0a token "
                "for an exchange: run `wrenrelay-keys authorize` in this directory, then start "
                "the relay again\nGET " +
                api.apiEndpoint() +
                "2/users/me?user.fields=created_at%2Clocation%2Cusername%2Cname: not sent: "
                "there is no OAuth 2.0 access token; the X Chat intake cannot check "
                "xChatKeys.json without the account's user ID\n");
  EXPECT_TRUE(homeserver.loginRequests().empty());
  // Nothing was sent with the OAuth 1.0a signature once a token was wanted.
  for (const TwitterRequest& r : api.requests()) EXPECT_EQ(r.request.path, kTokenPath);
}

// ---- events the relay cannot open ----

enum KeptStep {
  // Positions in keptScript(). kAliceNewKeys puts no message in a conversation, but it takes a
  // number all the same. The message of step 3 is signed under the new key, which X gives out when
  // step 5 is released, so it cannot be verified until then.
  kKeptOldFromAlice,
  kKeptOldFromBob,
  kAliceNewKeys,  // listed by X only once kKeyListed is out
  kUnderNewKey,   // signed under a key X does not list yet
  kKeptForged,
  kKeyListed,
  kInTheClear,  // no key version: an upgraded legacy conversation
  kUnsigned,    // a key version, no signature
};

// The script of a world where the account talks with alice (2001) and bob
// (2002), a conversation with each, from an hour before `now`: `steps` happen.
// A world for the order, walk and failure rules: three messages from alice,
// then one from bob, then alice typing.
enum OrderStep { kOrderOldFromAlice, kOrderOldFromBob, kA1, kA2, kA3, kB1, kAliceTyping };

// The steps must stand in the order of OrderStep. a1 is dated ten minutes ahead and those after it
// follow without a date. aliceAndBobScript() gets the same `now`, so the old and the new times are
// counted from one moment.
Json orderScript() {
  std::int64_t now = nowMsec();
  Json steps = Json::array();
  steps.push_back(xChatStep("message", "1000-2001", "2001", {{"text", "old a"}}));
  steps.push_back(xChatStep("message", "1000-2002", "2002", {{"text", "old b"}}));
  steps.push_back(xChatStep("message", "1000-2001", "2001",
                            {{"text", "a1"}, {"created_at_msec", std::to_string(now + 600000)}}));
  steps.push_back(xChatStep("message", "1000-2001", "2001", {{"text", "a2"}}));
  steps.push_back(xChatStep("message", "1000-2001", "2001", {{"text", "a3"}}));
  steps.push_back(xChatStep("message", "1000-2002", "2002", {{"text", "b1"}}));
  // Typing is no message: it moves alice's conversation up in the list without giving the relay
  // anything to forward.
  steps.push_back(xChatStep("typing", "1000-2001", "2001"));
  return aliceAndBobScript(now, std::move(steps));
}

const Json& orderWorld() {
  static const Json world = buildXChatWorld(orderScript());
  return world;
}

// One relay run in a directory of its own against the order world.
struct OrderRun {
  // The relay needs all three files in its directory before it starts: both configurations and the
  // key file. The members are declared further down, but they are built before this body runs.
  OrderRun() {
    writeMatrixConfig(dir, matrixSettingsFor(homeserver));
    writeTwitterConfig(dir, twitterSettingsFor(api));
    writeKeyFile(dir, world["account"]["private_keys"], world["account"]["key_version"]);
  }

  // Starts the relay and waits until it has taken its first cursor.
  RelayProcess& start() {
    relay = std::make_unique<RelayProcess>(dir.path());
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<XChatCursor> cursor =
          xChatCursorInFile(fileOf(dir.path() / kXChatCursorFileName), nowMsec());
      // Both old messages are out from the beginning, so a cursor with two conversations means
      // that the relay has taken them in and that steps released from now on count as new. When
      // the time runs out, the relay is returned all the same and the test's next wait reports the
      // failure.
      if (cursor && cursor->conversations.size() == 2) break;
      std::this_thread::sleep_for(20ms);
    }
    return *relay;
  }

  // Takes events of every type, unlike deliveredBodies() above, so an unexpected notice fails the
  // comparison too.
  std::vector<std::string> bodies() const {
    std::vector<std::string> texts;
    for (const DeliveredEvent& event : homeserver.events()) texts.push_back(event.body);
    return texts;
  }

  std::string body(int s, std::string_view sender, std::string_view text) const {
    return forwardedBody(world, s, sender, text);
  }

  // Adds the comparison itself, 1 or 0. The path is matched whole, so the count for the
  // conversation list leaves out the requests for the events of a single conversation.
  size_t requestsTo(const std::string& path) const {
    size_t count = 0;
    for (const TwitterRequest& r : api.requests()) count += r.request.path == path;
    return count;
  }

  const Json& world = orderWorld();
  TempDir dir;
  FakeHomeserver homeserver;
  FakeXChatApi api{world, kOrderOldFromBob};
  std::unique_ptr<RelayProcess> relay;
};

TEST(XChatRelayOrder, EveryNewMessageIsForwardedOnceInOrderWhateverThePageOrder) {
  ASSERT_FALSE(orderWorld().is_null());
  const struct {
    const char* name;
    FakeXChatApi::PageOrder order;
  } cases[] = {
      {"newest first", FakeXChatApi::PageOrder::kNewestFirst},
      {"oldest first", FakeXChatApi::PageOrder::kOldestFirst},
      {"mixed", FakeXChatApi::PageOrder::kMixed},
  };
  for (const auto& c : cases) {
    // A run of its own for each order, with a new directory: a cursor kept from the row before
    // would already be past a3, and nothing would be forwarded.
    OrderRun run;
    RelayProcess& relay = run.start();
    run.api.setEventsPageOrder(c.order);
    run.api.releaseThrough(kA3);
    ASSERT_TRUE(run.homeserver.waitForEvents(3, kBound)) << c.name << relay.stderrText();
    // A poll more: nothing comes twice, and nothing was left behind.
    size_t polls = run.requestsTo("/2/chat/conversations");
    auto deadline = std::chrono::steady_clock::now() + kBound;
    // Two more requests for the list and not one: the first opens a poll after all three messages
    // have arrived, and the second shows that this poll has ended. A message sent twice would be
    // in the room by then.
    while (run.requestsTo("/2/chat/conversations") < polls + 2 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(run.bodies(),
              (std::vector<std::string>{run.body(kA1, "alice", "a1"), run.body(kA2, "alice", "a2"),
                                        run.body(kA3, "alice", "a3")}))
        << c.name;
    EXPECT_EQ(logMessages(relay.stderrText()), "") << c.name;
  }
}

TEST(XChatRelayOrder, AnUnchangedConversationAtTheTopOfTheListHoldsUpNoOther) {
  ASSERT_FALSE(orderWorld().is_null());
  OrderRun run;
  // From here on alice's typing counts for the order of the list, while her entry still names her
  // newest message. A relay that ended its walk at the first conversation with nothing new would
  // not get as far as bob's b1.
  run.api.listByAnyEventNamingNewestMessage();
  RelayProcess& relay = run.start();
  run.api.releaseThrough(kA3);
  ASSERT_TRUE(run.homeserver.waitForEvents(3, kBound)) << relay.stderrText();
  // Bob writes, then alice's typing puts her conversation, with nothing new,
  // first in the list.
  run.api.releaseThrough(kAliceTyping);
  ASSERT_TRUE(run.homeserver.waitForEvents(4, kBound)) << relay.stderrText();
  EXPECT_EQ(run.bodies().back(), run.body(kB1, "bob", "b1"));
}

TEST(XChatRelayOrder, AConversationFailingForGoodIsLeftAndTheOthersAreForwarded) {
  ASSERT_FALSE(orderWorld().is_null());
  OrderRun run;
  RelayProcess& relay = run.start();
  // Set after start(), which needs an answer for both conversations before the cursor holds two.
  run.api.failConversationForGood("1000-2002", 500);
  run.api.releaseThrough(kB1);
  ASSERT_TRUE(run.homeserver.waitForEvents(3, kBound)) << relay.stderrText();
  EXPECT_EQ(run.bodies(),
            (std::vector<std::string>{run.body(kA1, "alice", "a1"), run.body(kA2, "alice", "a2"),
                                      run.body(kA3, "alice", "a3")}));
  // Three tries a poll, and the next poll tries again.
  const std::string events = "/2/chat/conversations/1000-2002/events";
  auto deadline = std::chrono::steady_clock::now() + kBound;
  // Twice the tries of one poll, so the relay must have come back to the failing conversation in a
  // later poll and not have dropped it for the rest of the run.
  while (run.requestsTo(events) < 2 * kTriesPerConversation &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(run.requestsTo(events), 2u * kTriesPerConversation);
  std::string err = logMessages(relay.stderrText());
  // apiEndpoint() ends in a slash, so substr(7) cuts "/2/chat" from the path and it is put back as
  // "2/chat". The expected text says "3 tries" outright and has to change together with
  // kTriesPerConversation.
  std::string line = "GET " + run.api.apiEndpoint() + "2/chat" + events.substr(7) +
                     ": status 500: failing for good; conversation 1000-2002 is left this poll "
                     "after 3 tries\n";
  EXPECT_TRUE(err.starts_with(line)) << err;
  // Only that line: the intake does not back off.
  EXPECT_EQ(err.find("next poll in"), std::string::npos) << err;
}

Json keptScript() {
  std::int64_t now = nowMsec();
  Json steps = Json::array();
  steps.push_back(xChatStep("message", "1000-2001", "2001", {{"text", "from yesterday"}}));
  steps.push_back(xChatStep("message", "1000-2002", "2002", {{"text", "also old"}}));
  // This step belongs to a person and not to a conversation, so it is written out without
  // xChatStep().
  steps.push_back(
      Json{{"kind", "new_keys"}, {"person", "2001"}, {"listed_after_step", kKeyListed}});
  steps.push_back(
      xChatStep("message", "1000-2001", "2001",
                {{"text", "under a new key"}, {"created_at_msec", std::to_string(now + 600000)}}));
  steps.push_back(xChatStep("forged", "1000-2002", "2002", {{"text", "forged words"}}));
  steps.push_back(xChatStep("message", "1000-2001", "2001", {{"text", "the key is listed"}}));
  // The last two differ in what they lack. The unencrypted message has no key version and is
  // forwarded with a remark; the unsigned one has a key version but no signature, and it is kept
  // like a forgery.
  steps.push_back(xChatStep("unencrypted", "1000-2002", "2002", {{"text", "in the clear"}}));
  steps.push_back(xChatStep("unsigned", "1000-2002", "2002", {{"text", "unsigned words"}}));
  return aliceAndBobScript(now, std::move(steps));
}

const Json& keptWorld() {
  static const Json world = buildXChatWorld(keptScript());
  return world;
}

class XChatKeptRelay : public XChatRelayFixture {
 protected:
  XChatKeptRelay() : XChatRelayFixture(keptWorld(), keptWorld(), kKeptOldFromBob) {}

  // Goes over every run of the test, because each restart adds a process with a log of its own.
  // The start of the encoded event is enough to find it, as in the test of the first start.
  void TearDown() override {
    expectNoSecretShown();
    for (const std::unique_ptr<RelayProcess>& run : runs) {
      // No ciphertext and no unverified words reach the log.
      for (int s : {kUnderNewKey, kKeptForged, kUnsigned}) {
        std::string encoded = eventOfStep(world, s)["encoded_event"];
        EXPECT_EQ(run->stderrText().find(encoded.substr(0, 24)), std::string::npos);
      }
      EXPECT_EQ(run->stderrText().find("forged words"), std::string::npos);
    }
  }

  std::vector<DeliveredEvent> ofType(std::string_view msgtype) const {
    std::vector<DeliveredEvent> chosen;
    for (const DeliveredEvent& event : homeserver.events()) {
      if (event.msgtype == msgtype) chosen.push_back(event);
    }
    return chosen;
  }

  std::vector<std::string> keptSequences() const {
    std::vector<std::string> ids;
    // Parsed without exceptions: text that is not JSON gives a value that is no object, and the
    // list stays empty. The IDs come in the file's order, so a comparison checks that order as
    // well.
    Json file = Json::parse(fileOf(dir.path() / kXChatKeptFileName), nullptr, false);
    if (!file.is_object()) return ids;
    for (const Json& record : file["events"]) ids.push_back(record["sequence_id"]);
    return ids;
  }

  std::string idOf(int s) const { return eventOfStep(world, s)["id"]; }

  // Waits until the cursor of `conversation` is at the event of step `s`.
  bool waitForCursor(const char* conversation, int s) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<XChatCursor> cursor =
          xChatCursorInFile(fileOf(dir.path() / kXChatCursorFileName), nowMsec());
      // Asks for equality and not for "at least": a cursor that ran past the step fails the wait
      // too. The IDs are compared as numbers, so their length does not matter.
      if (cursor && cursor->conversations.count(conversation) &&
          cursor->conversations.at(conversation).lastSequence == std::stoull(idOf(s))) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Waits until a run has asked for `user`'s keys and then begun its next
  // poll: whatever its kept events gave, it has handled.
  bool waitForPollAfterKeysOf(const std::string& user, size_t from) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<TwitterRequest> all = api.requests();
      // The search begins at `from`, behind the requests of earlier runs. A request for the list
      // counts only once the keys have been asked for, so one that came before them does not end
      // the wait.
      bool asked = false;
      for (size_t i = from; i < all.size(); ++i) {
        if (all[i].request.path == "/2/users/" + user + "/public_keys") asked = true;
        if (asked && all[i].request.path == "/2/chat/conversations") return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Waits until the file says the room has heard of every kept event: a
  // stop before that sends the notice again, under the same transaction ID.
  bool waitForNoticesSaved() {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      Json file = Json::parse(fileOf(dir.path() / kXChatKeptFileName), nullptr, false);
      bool all = file.is_object();
      // The choice keeps file["events"] from being used on a value that is no object; in that case
      // `all` is false already and the file is read again. An empty list counts as saved, since it
      // has nothing left to tell.
      for (const Json& record : all ? file["events"] : Json::array()) {
        all = all && record["notice_delivered"] == true;
      }
      if (all) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The order matters: notices saved, relay stopped, position in the request log taken, next relay
  // started. `from` is read after the exit, so a request of the old run cannot pass for one of the
  // new. The wait is for bob's keys because his forgery stays kept and each run tries it again.
  void restart() {
    ASSERT_TRUE(waitForNoticesSaved());
    runs.back()->signal(SIGTERM);
    ASSERT_TRUE(runs.back()->waitExit(kBound));
    size_t from = api.requests().size();
    RelayProcess& relay = start();
    ASSERT_TRUE(waitForPollAfterKeysOf("2002", from)) << relay.stderrText();
  }

  std::string noticeOf(int s, std::string_view user) const {
    // The reason is the same for a forged message, an unsigned one and one under a key not listed
    // yet: in each case the signature does not verify.
    const Json& event = eventOfStep(world, s);
    return "[X Chat] a message from @" + std::string(user) + " at " +
           classicTwitterTimeOfMsec(event["created_at_msec"].get<std::string>()) +
           " could not be opened by this relay (its signature does not verify); it is kept and "
           "tried again after an update";
  }
};

// Follows three events that do not open over four runs. The one under alice's new key leaves the
// kept file when X lists the key and is then forwarded; the forged and the unsigned one stay to
// the end. Each gives the room a single notice, whatever the number of runs.
TEST_F(XChatKeptRelay, WhatDoesNotOpenIsKeptToldOnceAndForwardedWhenItsKeyIsListed) {
  RelayProcess& first = start();
  ASSERT_TRUE(waitForCursor("1000-2002", kKeptOldFromBob)) << first.stderrText();
  api.releaseThrough(kKeptForged);
  // Both events are notices, since neither of the two new messages opens yet.
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << first.stderrText();
  ASSERT_TRUE(waitForCursor("1000-2001", kUnderNewKey));
  ASSERT_TRUE(waitForCursor("1000-2002", kKeptForged));
  EXPECT_EQ(keptSequences(), (std::vector<std::string>{idOf(kUnderNewKey), idOf(kKeptForged)}));
  struct stat status {};
  ASSERT_EQ(::stat((dir.path() / kXChatKeptFileName).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(
      logMessages(first.stderrText())
          .find("X Chat event " + idOf(kUnderNewKey) +
                " in conversation 1000-2001 is not forwarded: it does not verify or cannot be "
                "decrypted ("),
      0u)
      << first.stderrText();

  // A restart tries both again: alice's key is not listed yet, bob's forgery
  // stays one; the room hears nothing more.
  restart();
  restart();
  EXPECT_EQ(keptSequences(), (std::vector<std::string>{idOf(kUnderNewKey), idOf(kKeptForged)}));

  // X lists alice's key: her kept message goes first, in its place.
  api.releaseThrough(kUnsigned);
  // The two notices from before and four more events: alice's kept message, her next one, bob's in
  // the clear and the notice for the unsigned one.
  ASSERT_TRUE(homeserver.waitForEvents(6, kBound)) << runs.back()->stderrText();
  ASSERT_TRUE(waitForCursor("1000-2002", kUnsigned));
  std::vector<std::string> texts;
  for (const DeliveredEvent& event : ofType("m.text")) texts.push_back(event.body);
  // Of the three texts, the one in the clear is bob's and the others are alice's.
  auto body = [&](int s, const std::string& text) {
    return "[NEW DM] - at " +
           classicTwitterTimeOfMsec(eventOfStep(world, s)["created_at_msec"].get<std::string>()) +
           "\n@" + (s == kInTheClear ? "bob" : "alice") + ": " + text;
  };
  EXPECT_EQ(texts, (std::vector<std::string>{
                       body(kUnderNewKey, "under a new key"), body(kKeyListed, "the key is listed"),
                       body(kInTheClear, "in the clear\n(not end-to-end encrypted)")}));
  std::vector<DeliveredEvent> notices = ofType("m.notice");
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].body, noticeOf(kUnderNewKey, "alice"));
  EXPECT_EQ(notices[1].body, noticeOf(kKeptForged, "bob"));
  EXPECT_EQ(notices[2].body, noticeOf(kUnsigned, "bob"));
  EXPECT_EQ(notices[0].txnId, "xchat-kept-1000-2001-" + idOf(kUnderNewKey));
  EXPECT_EQ(notices[2].txnId, "xchat-kept-1000-2002-" + idOf(kUnsigned));
  // Counted over three runs so far: the restarts sent no notice a second time, not even one the
  // homeserver would have recognised by its transaction ID.
  EXPECT_EQ(homeserver.sendAttempts(), 6);
  EXPECT_EQ(keptSequences(), (std::vector<std::string>{idOf(kKeptForged), idOf(kUnsigned)}));

  // Once more across a restart: nothing forwarded twice, no notice again.
  restart();
  EXPECT_EQ(homeserver.events().size(), 6u);
  for (const DeliveredEvent& event : homeserver.events()) {
    EXPECT_EQ(event.body.find("forged words"), std::string::npos);
    EXPECT_EQ(event.body.find("unsigned words"), std::string::npos);
  }
}

TEST_F(XChatKeptRelay, ADamagedKeptFileStopsBeforeTheMatrixLogin) {
  // Valid JSON, but the record holds nothing besides its conversation. The relay has to stop and
  // say what removing the file would cost, and not start as if nothing had been kept.
  dir.write(kXChatKeptFileName, R"({"events":[{"conversation":"1000-2001"}]})");
  RelayProcess& relay = start();
  std::optional<ProcessEnd> end = relay.waitExit(kBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 1);
  EXPECT_EQ(logMessages(relay.stderrText()),
            "xChatKept.json: not the kept events this relay writes; repair or remove it (without "
            "it the events kept there are not tried again)\n");
  EXPECT_TRUE(homeserver.loginRequests().empty());
}

}  // namespace

namespace {

// The soft core-file limit /proc shows for `pid`: "0", "unlimited", ...
std::string coreFileLimitOf(pid_t pid) {
  std::istringstream limits(fileOf("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max core file size")) continue;
    // The line reads like "Max core file size   0   unlimited   bytes". Its name holds spaces
    // itself, so it is cut off first; the next word is then the soft limit, and the hard one after
    // it is not read.
    std::istringstream values(line.substr(std::strlen("Max core file size")));
    std::string soft;
    values >> soft;
    return soft;
  }
  // For a process that is gone or a line that is missing: this equals no limit, so a comparison
  // with "0" fails.
  return "?";
}

// A core pattern without a directory or a pipe writes core files into the
// crashing process's working directory, where the test can look.
bool coresLandInTheWorkingDirectory() {
  // A pattern that cannot be read counts as "elsewhere". The test then skips its second half and
  // does not pass by looking in a place where no core file could be.
  std::string pattern = fileOf("/proc/sys/kernel/core_pattern");
  return !pattern.empty() && pattern.find_first_of("/|") == std::string::npos;
}

}  // namespace

TEST_F(XChatRelay, NeitherTheRelayNorItsHelperLeavesACoreFile) {
  RelayOptions options;
  // Asks for a run in which core files are possible. With core files switched off from outside,
  // the limits read below would say nothing about the relay.
  options.coreFiles = true;
  RelayProcess& relay = start(options);
  ASSERT_TRUE(waitUntilHandled({"1000-2001", "1000-2002"}, kOldFromBob)) << relay.stderrText();
  std::optional<pid_t> helper = liveChildOf(relay.pid());
  ASSERT_TRUE(helper);
  // Whatever the core pattern, a limit of zero is what the kernel and the
  // core collectors honour.
  EXPECT_EQ(coreFileLimitOf(relay.pid()), "0");
  EXPECT_EQ(coreFileLimitOf(*helper), "0");
  if (!coresLandInTheWorkingDirectory()) {
    GTEST_SKIP() << "core files do not land in the working directory here; the limits were checked";
  }
  ::kill(*helper, SIGSEGV);
  for (int i = 0; i < 500 && !isGoneOrZombie(*helper); ++i) std::this_thread::sleep_for(10ms);
  // By default SIGQUIT dumps core, like the SIGSEGV sent to the helper. The relay has to die of
  // it, as the check of termSignal demands, and still leave no file behind.
  relay.signal(SIGQUIT);
  std::optional<ProcessEnd> end = relay.waitExit(kBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->termSignal, SIGQUIT);
  std::vector<std::string> secrets{homeserver.account().password, homeserver.account().accessToken,
                                   api.keys().consumerSecret, api.keys().accessTokenSecret,
                                   world["account"]["private_keys"]};
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("core")) continue;
    ADD_FAILURE() << "a core file was left: " << name;
    expectNoSecrets(fileOf(entry.path()), secrets, name);
  }
}

TEST_F(XChatRelay, AFirstStartThatCannotSaveItsCursorStopsBeforeTheMatrixLogin) {
  RelayOptions options;
  options.fileSizeLimit = 0;  // every write fails, as on a full disk
  RelayProcess& relay = start(options);
  std::optional<ProcessEnd> end = relay.waitExit(kBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 1);
  std::string err = logMessages(relay.stderrText());
  // The name in the line goes on after "xChatCursor.json." with a part the test leaves open, so
  // the failed write was to a file of a longer name. The cursor's own name must therefore not
  // exist afterwards.
  EXPECT_TRUE(err.starts_with("write xChatCursor.json.") &&
              err.ends_with(": File too large; the first cursor cannot be saved, so the relay "
                            "does not start: make the directory writable\n"))
      << err;
  EXPECT_EQ(homeserver.loginRequests().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kXChatCursorFileName));
}

// X serves the same ciphertext again: in another conversation (alice's
// message in bob's, even one from before the first start), under new
// sequence IDs, under another writing of its own conversation. Only the
// conversation the sender signed may carry it, and only once.
TEST_F(XChatRelay, AMessageServedAgainIsForwardedOnceAndOnlyInTheConversationItIsSignedFor) {
  RelayProcess& relay = start();
  ASSERT_TRUE(waitUntilHandled({"1000-2001", "1000-2002"}, kOldFromBob)) << relay.stderrText();
  api.releaseThrough(kToTheGroup);
  ASSERT_TRUE(homeserver.waitForEvents(4, kBound)) << relay.stderrText();
  ASSERT_TRUE(waitUntilHandled({"1000-2001", "1000-2002", "g42"}, kToTheGroup));
  // message_id belongs to the message as it was sent and stays the same when X serves it again,
  // while each repeat gets a new sequence ID. The expected lines use both: the new ID says which
  // event was refused, and message_id says why.
  const std::string hello = eventOfStep(world, kHelloFromAlice)["message_id"];
  const std::string cafe = eventOfStep(world, kCafeFromBob)["message_id"];
  const std::string elsewhere = "it is signed for conversation 1000:2001";
  // The first three rows serve a message in a conversation it was not signed for. The other four
  // serve it in its own: twice under the usual name, then under another writing, where 2001:1000
  // stands for 1000-2001 and 2002 alone for 1000-2002.
  const struct {
    int step;
    std::string listedAs;
    std::string entry;  // the cursor's entry that reads it
    std::string why;
  } cases[] = {
      {kOldFromAlice, "1000-2002", "1000-2002", elsewhere},
      {kHelloFromAlice, "1000-2002", "1000-2002", elsewhere},
      {kHelloFromAlice, "g42", "g42", elsewhere},
      {kHelloFromAlice, "1000-2001", "1000-2001", "message " + hello + " was forwarded already"},
      {kHelloFromAlice, "1000-2001", "1000-2001", "message " + hello + " was forwarded already"},
      {kHelloFromAlice, "2001:1000", "1000-2001", "message " + hello + " was forwarded already"},
      {kCafeFromBob, "2002", "1000-2002", "message " + cafe + " was forwarded already"},
  };
  std::vector<std::string> sequenceIds;
  std::map<std::string, std::uint64_t> lastOfEntry;
  for (const auto& c : cases) {
    sequenceIds.push_back(api.serveAgain(c.step, c.listedAs));
    // Each later row of the same entry replaces the value, so the newest is left: the sixth row
    // for 1000-2001, the seventh for 1000-2002 and the third for g42.
    lastOfEntry[c.entry] = std::stoull(sequenceIds.back());
  }
  auto deadline = std::chrono::steady_clock::now() + kBound;
  std::optional<XChatCursor> cursor;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    cursor = xChatCursorInFile(fileOf(dir.path() / kXChatCursorFileName), nowMsec());
    // Evaluated first: the && below stops at false, so a cursor that could not be read is not
    // looked into. The wait ends when every entry stands at its last repeat.
    done = cursor.has_value();
    for (const auto& [entry, last] : lastOfEntry) {
      done = done && cursor->conversations.count(entry) &&
             cursor->conversations.at(entry).lastSequence == last;
    }
  }
  ASSERT_TRUE(done) << relay.stderrText();
  std::set<std::string> entries;
  // The other writings must not open entries of their own, or one conversation would be followed
  // from two positions.
  for (const auto& [entry, state] : cursor->conversations) entries.insert(entry);
  EXPECT_EQ(entries, (std::set<std::string>{"1000-2001", "1000-2002", "g42"}));
  std::string err = logMessages(relay.stderrText());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string line = "X Chat message " + sequenceIds[i] + " in conversation " +
                             cases[i].listedAs + " is not forwarded: " + cases[i].why + "\n";
    size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << line << err;
    // The search goes on from at + 1 and finds a second copy if there is one: each refusal is
    // logged once, although the polls continue.
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << line << err;
  }
  // These are the four sends from before the repeats. None was added, not even one that the
  // homeserver would have recognised by its transaction ID.
  EXPECT_EQ(homeserver.sendAttempts(), 4);
  EXPECT_EQ(deliveredBodies(),
            (std::vector<std::string>{
                forwardedBody(world, kHelloFromAlice, "alice", "hello \"relay\"\nfrom alice"),
                forwardedBody(world, kCafeFromBob, "bob", "caf\xc3\xa9 \xe2\x98\x83"),
                forwardedBody(world, kToTheGroup, "bob", "to the group")}));
}

// A cursor the older relay wrote, with some 1,300 conversations (one of
// them the listing's "1000-2001" written the other way) and a 10 KB ID, up
// to the older 64 KiB limit: it is read, grows past 64 KiB within its own
// limit, and the relay starts again from it; a conversation listed under a
// 10 KB ID is not read, with one line per run.
TEST_F(XChatRelay, AnOlderCursorOfManyConversationsAndLongIdsIsReadAndRestartsFine) {
  const std::string tenKb(10 * 1024, '7');
  Json conversations = Json::object();
  // The older form maps a conversation straight to its last sequence ID. These two keys are other
  // writings of 1000-2001 and 1000-2002, and their values are the old messages, which must
  // therefore stay out of the room.
  conversations["2001-1000"] = eventOfStep(world, kOldFromAlice)["id"];
  conversations["1000:2002"] = eventOfStep(world, kOldFromBob)["id"];
  conversations[tenKb] = "1";
  // Adds entries of about 40 bytes until the object reaches 65000, which leaves room for the rest
  // of the file under 65536. The 10 KB key takes its share: (65000 - 10240) / 40 gives nearly
  // 1,370 entries.
  for (int i = 0; conversations.dump().size() < 65000; ++i) {
    conversations["1000-" + std::to_string(3000000000LL + i)] = "1900000000000000001";
  }
  const size_t older = conversations.size();
  ASSERT_GT(older, 1300u);
  // The first start is set two hours back, about an hour before the world's old messages. They
  // count as later than the start, so the saved IDs and not the time have to keep them from being
  // forwarded.
  std::string olderFile = Json{
      {"first_start_msec", std::to_string(nowMsec() - 7200000)},
      {"conversations",
       conversations}}.dump();
  ASSERT_LT(olderFile.size(), 64u * 1024);
  dir.write(kXChatCursorFileName, olderFile);
  api.serveAgain(kOldFromAlice, tenKb);
  const std::string refused = "X Chat conversation " + tenKb.substr(0, 48) +
                              "... (10240 bytes) is not read: its ID is none of the forms X "
                              "documents (a user ID, two joined by \"-\" or \":\", or \"g\" and "
                              "digits)\n";

  RelayProcess& first = start();
  api.releaseThrough(kHelloFromAlice);
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << first.stderrText();
  ASSERT_TRUE(waitUntilHandled({"1000-2001", "1000-2002"}, kHelloFromAlice)) << first.stderrText();
  std::string file = fileOf(dir.path() / kXChatCursorFileName);
  // Larger than before although the 10 KB ID has been dropped: an entry now takes more room than a
  // bare sequence ID.
  EXPECT_GT(file.size(), 64u * 1024);
  EXPECT_LE(file.size(), kLargestCursorFile);
  std::optional<XChatCursor> cursor = xChatCursorInFile(file, nowMsec());
  ASSERT_TRUE(cursor);
  // The 10 KB ID is left out, the two writings of 1000-2001 and 1000-2002
  // are their one form.
  EXPECT_EQ(cursor->conversations.size(), older - 1);
  EXPECT_FALSE(cursor->conversations.count("2001-1000"));
  EXPECT_FALSE(cursor->conversations.count(tenKb));
  first.signal(SIGTERM);
  ASSERT_TRUE(first.waitExit(kBound));
  // A single line for the whole run, although the conversation stays in the list from poll to
  // poll.
  EXPECT_EQ(logMessages(first.stderrText()), refused);

  RelayProcess& second = start();
  api.releaseThrough(kCafeFromBob);
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << second.stderrText();
  ASSERT_TRUE(waitUntilHandled({"1000-2001", "1000-2002"}, kCafeFromBob)) << second.stderrText();
  EXPECT_EQ(logMessages(second.stderrText()), refused);
  // Nothing from before, in the older cursor's conversations or the refused one.
  EXPECT_EQ(deliveredBodies(),
            (std::vector<std::string>{
                forwardedBody(world, kHelloFromAlice, "alice", "hello \"relay\"\nfrom alice"),
                forwardedBody(world, kCafeFromBob, "bob", "caf\xc3\xa9 \xe2\x98\x83")}));
}

TEST_F(XChatRelay, WithoutARefreshTokenEveryRenewalIsAnExchangeOrTheRelayEnds) {
  // Each grant lasts 6 s and brings no refresh token, so a renewal has to be another exchange of
  // the OAuth 1.0a token. That works while the configuration holds this token; the second half of
  // the test takes it away.
  tokens().grantWithoutRefreshTokens();
  tokens().setLifetime(6s);
  useOAuth2Client();
  RelayProcess& relay = start();
  ASSERT_TRUE(waitUntilHandled({"1000-2001", "1000-2002"}, kOldFromBob)) << relay.stderrText();
  // The first start's exchange, then one per renewal: the third is a second
  // renewal, which once ended the intake.
  ASSERT_TRUE(tokens().waitForExchanges(3, kBound)) << relay.stderrText();
  api.releaseThrough(kHelloFromAlice);
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  EXPECT_EQ(deliveredBodies(),
            std::vector<std::string>{
                forwardedBody(world, kHelloFromAlice, "alice", "hello \"relay\"\nfrom alice")});
  EXPECT_EQ(logMessages(relay.stderrText()), "");
  expectEveryChatRequestBearer();
  relay.signal(SIGKILL);
  ASSERT_TRUE(relay.waitExit(kBound));

  // Without an OAuth 1.0a token to exchange, the relay cannot go on: it says
  // so and ends with a failure, blaming X for no request it did not send.
  TwitterSettings settings = twitterSettings();
  // Written out here because useOAuth2Client() starts from the fixture's settings and would put
  // the OAuth 1.0a user tokens back.
  settings.keys.accessToken = settings.keys.accessTokenSecret = "";
  const OAuth2App& app = tokens().app();
  settings.moreMembers.emplace_back("oauth2_client_id", Json(app.clientId).dump());
  settings.moreMembers.emplace_back("oauth2_client_secret", Json(app.clientSecret).dump());
  writeTwitterConfig(dir, settings);
  std::this_thread::sleep_for(6s);  // the saved access token expires
  RelayProcess& again = start();
  std::optional<ProcessEnd> end = again.waitExit(kBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 1);
  std::string err = logMessages(again.stderrText());
  EXPECT_TRUE(
      err.starts_with("xTokens.json holds no refresh token: run `wrenrelay-keys "
                      "authorize` in this directory, then start the relay again\n"))
      << err;
  EXPECT_NE(err.find("/2/users/me?"), std::string::npos) << err;
  EXPECT_NE(err.find(": not sent: there is no OAuth 2.0 access token; "), std::string::npos) << err;
  // A 401 would mean that the expired token had been sent to X; the relay has to notice before the
  // request that it has none to use.
  EXPECT_EQ(err.find("status 401"), std::string::npos) << err;
  EXPECT_EQ(homeserver.events().size(), 1u);
}
