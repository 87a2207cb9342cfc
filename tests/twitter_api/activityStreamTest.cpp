// The X Activity API wire against the stand-in over real libcurl: the app
// token, the subscriptions, and the stream with its deliveries, keep-alives,
// stalls, drops with backfill, a refused token renewed once, and 403.
#include <gtest/gtest.h>

#include <thread>

#include "fakeXChatApi.h"
#include "relayProcess.h"
#include "twitterConfigClient.h"
#include "twitter_api/activityApi.h"
#include "twitter_api/activityStream.h"
#include "twitter_api/appToken.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Kind = ActivityMessage::Kind;

class ActivityStreamTest : public ::testing::Test {
 protected:
  // Three messages from the other person in one conversation. Their places in this list, 0 to 2,
  // are the step numbers that deliverStep() and messageIdOf() take.
  static void SetUpTestSuite() {
    Json steps = Json::array();
    for (const char* text : {"first", "second", "third"}) {
      steps.push_back(
          {{"kind", "message"}, {"conversation", "1000-2001"}, {"sender", "2001"}, {"text", text}});
    }
    world_ = new Json(
        buildXChatWorld({{"account", {{"user_id", "1000"}, {"username", "relayowner"}}},
                         {"people", {{{"user_id", "2001"}, {"username", "alice"}}}},
                         {"conversations", {{{"id", "1000-2001"}, {"members", {"1000", "2001"}}}}},
                         {"steps", steps}}));
  }
  static void TearDownTestSuite() { delete world_; }

  TwitterClient client() const { return twitterClientFor(api); }

  // The default limit of 90 s is far longer than any wait in these tests, so a test that passes
  // none cannot end in a stall by accident.
  std::unique_ptr<ActivityStream> open(std::chrono::milliseconds stallLimit = 90s) {
    StreamSettings settings;
    settings.stallLimit = stallLimit;
    ActivityStream::Opened opened = ActivityStream::open(client(), token, settings);
    EXPECT_TRUE(opened.stream) << opened.failure;
    // The stream is a member of a local object, which a plain return would try to copy, and a
    // unique_ptr cannot be copied.
    return std::move(opened.stream);
  }

  // The next message that is not a keep-alive's doing.
  ActivityMessage next(ActivityStream& stream) {
    ActivityMessage message;
    EXPECT_TRUE(stream.take(message));
    for (const std::string& fault : api.activity().faults()) ADD_FAILURE() << fault;
    return message;
  }

  // The message IDs of step `step` as the world has them.
  std::string messageIdOf(int step) const {
    // A step the world does not have gives an empty ID.
    for (const Json& event : (*world_)["conversations"][0]["events"]) {
      if (event["step"] == step) return event["message_id"];
    }
    return {};
  }

  static Json* world_;
  // Must stay declared before the token: members are initialised in declaration order, and the
  // token's initialiser calls client(), which reads api.
  FakeXChatApi api{*world_, 2};
  // Shared on purpose: the stream and the app client of one test hold the same token, so a count
  // of grants covers both.
  std::shared_ptr<AppToken> token = std::make_shared<AppToken>(client());
};

Json* ActivityStreamTest::world_ = nullptr;

// Walks one subscription through its life: not found, created, found, deleted. Two foreign
// subscriptions lie beside it throughout and must be neither taken for it nor removed.
TEST_F(ActivityStreamTest, FindsCreatesAndDeletesTheRelaysSubscription) {
  FakeActivityApi& activity = api.activity();
  // Each decoy matches in all but one respect: the first has the right user and a foreign tag, the
  // second the right tag and a foreign user. With one subscription to a page, finding nothing
  // means having read both pages.
  activity.addSubscription("chat.received", "1000", "another-tool");
  activity.addSubscription("chat.received", "1001", "wrenrelay");
  activity.setSubscriptionsPageSize(1);
  TwitterClient asApp = appClient(client(), token);

  // Finding no subscription is an answer with an empty body, not a failure.
  ActivityAnswer<std::optional<ActivitySubscription>> none = findRelaySubscription(asApp, "1000");
  ASSERT_EQ(none.outcome, ActivityOutcome::kAnswer) << none.failure;
  EXPECT_FALSE(none.body);
  EXPECT_EQ(activity.appTokenGrants(), 1);

  // Created with the account's user context (OAuth 1.0a here), not the app's token.
  ActivityAnswer<ActivitySubscription> asAppCreated = createSubscription(asApp, "1000");
  EXPECT_EQ(asAppCreated.outcome, ActivityOutcome::kFailed);
  EXPECT_EQ(asAppCreated.status, 400);
  ActivityAnswer<ActivitySubscription> created = createSubscription(client(), "1000");
  ASSERT_EQ(created.outcome, ActivityOutcome::kAnswer) << created.failure;
  // One, not two: the attempt with the app's token left nothing behind.
  EXPECT_EQ(activity.subscriptionsCreated(), 1);

  ActivityAnswer<std::optional<ActivitySubscription>> found = findRelaySubscription(asApp, "1000");
  ASSERT_EQ(found.outcome, ActivityOutcome::kAnswer) << found.failure;
  ASSERT_TRUE(found.body);
  EXPECT_EQ(found.body->id, created.body.id);  // on the third page

  ActivityAnswer<bool> deleted = deleteSubscription(asApp, created.body.id);
  ASSERT_EQ(deleted.outcome, ActivityOutcome::kAnswer) << deleted.failure;
  EXPECT_TRUE(deleted.body);
  // The two decoys are still there.
  EXPECT_EQ(activity.subscriptions().size(), 2u);
  EXPECT_EQ(activity.appTokenGrants(), 1);  // held, not fetched again
}

TEST_F(ActivityStreamTest, DeliversEventsAsTheyComeAndKeepsAQuietConnectionOpen) {
  // A keep-alive every 20 ms against a stall limit of 500 ms leaves room for about 25 of them, so
  // a slow machine does not look like a stall.
  api.activity().setKeepAliveInterval(20ms);
  std::unique_ptr<ActivityStream> stream = open(500ms);
  ActivityMessage connected = next(*stream);
  ASSERT_EQ(connected.kind, Kind::kConnected) << connected.detail;
  // A first connection has no gap to fill, so it asks for no backfill.
  EXPECT_EQ(connected.backfillMinutes, 0);

  api.activity().deliverStep(0);
  api.activity().deliverStep(1);
  for (int step : {0, 1}) {
    ActivityMessage delivered = next(*stream);
    ASSERT_EQ(delivered.kind, Kind::kDelivery);
    ASSERT_TRUE(delivered.delivery);
    EXPECT_EQ(delivered.delivery->kind, ActivityDelivery::Kind::kChatReceived);
    EXPECT_EQ(delivered.delivery->chat.messageId, messageIdOf(step));
    // The world names this conversation with a hyphen, 1000-2001; the delivery carries it with a
    // colon.
    EXPECT_EQ(delivered.delivery->chat.conversationId, "1000:2001");
    EXPECT_FALSE(delivered.delivery->chat.keyChangeEvent.empty());
  }
  // Keep-alives only for longer than the stall limit: the connection stays.
  std::this_thread::sleep_for(1s);
  // The pause before this was 1 s, twice the stall limit, so only the keep-alives can have held
  // the connection.
  api.activity().deliverStep(2);
  ActivityMessage third = next(*stream);
  ASSERT_EQ(third.kind, Kind::kDelivery);
  EXPECT_EQ(third.delivery->chat.messageId, messageIdOf(2));
  // A reconnect would also have brought the third message; a single connect rules that out.
  EXPECT_EQ(api.activity().streamConnects(), 1);
  EXPECT_EQ(api.activity().billedDeliveries(), 3u);
  stream->stop();
  // The server notices the closed connection a little later than stop() is called, hence a wait
  // instead of a plain count.
  EXPECT_TRUE(api.activity().waitForOpenStreams(0, 10s));
}

TEST_F(ActivityStreamTest, AStallEndsTheConnectionAndTheNextOneBackfills) {
  api.activity().setKeepAliveInterval(20ms);
  // Silenced before the stream opens, so that not even a keep-alive resets the 300 ms. The
  // connection itself is still reported first.
  api.activity().setStreamsSilent(true);
  std::unique_ptr<ActivityStream> stream = open(300ms);
  ASSERT_EQ(next(*stream).kind, Kind::kConnected);
  ActivityMessage ended = next(*stream);
  ASSERT_EQ(ended.kind, Kind::kDisconnected);
  EXPECT_EQ(ended.detail, "stalled: no byte for 0.300 s");
  // Lifted as soon as the stall is reported; a second connection left silent would stall as well.
  api.activity().setStreamsSilent(false);
  ActivityMessage again = next(*stream);
  ASSERT_EQ(again.kind, Kind::kConnected);
  // The gap lasted well under a minute and is still asked for as one whole minute.
  EXPECT_EQ(again.backfillMinutes, 1);
  // The empty entry is the first connection, which sent no backfill.
  EXPECT_EQ(api.activity().backfillAsked(), (std::vector<std::string>{"", "1"}));
}

TEST_F(ActivityStreamTest, ADropIsCaughtUpByTheBackfill) {
  api.activity().setKeepAliveInterval(20ms);
  std::unique_ptr<ActivityStream> stream = open();
  ASSERT_EQ(next(*stream).kind, Kind::kConnected);
  // Dropped before the deliveries, so the old connection can carry neither step and both must come
  // over the next one.
  api.activity().dropStreams();
  api.activity().deliverStep(0);
  api.activity().deliverStep(1);
  ASSERT_EQ(next(*stream).kind, Kind::kDisconnected);
  ActivityMessage again = next(*stream);
  ASSERT_EQ(again.kind, Kind::kConnected);
  EXPECT_EQ(again.backfillMinutes, 1);
  for (int step : {0, 1}) {
    ActivityMessage delivered = next(*stream);
    ASSERT_EQ(delivered.kind, Kind::kDelivery);
    EXPECT_EQ(delivered.delivery->chat.messageId, messageIdOf(step));
  }
}

TEST_F(ActivityStreamTest, ARefusedAppTokenIsRenewedOnce) {
  api.activity().setKeepAliveInterval(20ms);
  std::unique_ptr<ActivityStream> stream = open();
  ASSERT_EQ(next(*stream).kind, Kind::kConnected);
  // Expired before the drop, so that the reconnect presents the dead token. The other way round it
  // could get through with the old one.
  api.activity().expireAppToken();
  api.activity().dropStreams();
  ASSERT_EQ(next(*stream).kind, Kind::kDisconnected);
  ActivityMessage again = next(*stream);
  // The refusal and the renewal stay inside the stream: the reader sees a drop and then a
  // connection, with no message between.
  ASSERT_EQ(again.kind, Kind::kConnected) << again.detail;
  // One grant for the first connection and one for the renewal.
  EXPECT_EQ(api.activity().appTokenGrants(), 2);
  api.activity().deliverStep(0);
  ActivityMessage delivered = next(*stream);
  ASSERT_EQ(delivered.kind, Kind::kDelivery);
  EXPECT_EQ(delivered.delivery->chat.messageId, messageIdOf(0));
}

TEST_F(ActivityStreamTest, ATokenRefusedAgainEndsTheStream) {
  // The consumer key X knows is not the one sent: every token request fails.
  api.activity().setKeepAliveInterval(20ms);
  TwitterClient wrong = client();
  wrong.credentials.consumerSecret = "not-the-secret";
  std::shared_ptr<AppToken> wrongToken = std::make_shared<AppToken>(wrong);
  // Opening succeeds even with the wrong secret; the refusal arrives as the first message.
  ActivityStream::Opened opened = ActivityStream::open(wrong, wrongToken);
  ASSERT_TRUE(opened.stream);
  ActivityMessage ended;
  ASSERT_TRUE(opened.stream->take(ended));
  ASSERT_EQ(ended.kind, Kind::kEnded);
  EXPECT_EQ(ended.end, ActivityStreamEnd::kRefused) << ended.detail;
  EXPECT_TRUE(wrongToken->hasGivenUp());
  ActivityMessage none;
  // kEnded is the last message: after it take() returns false.
  EXPECT_FALSE(opened.stream->take(none));
  // Without a token the stream address is never asked.
  EXPECT_EQ(api.activity().streamConnects(), 0);
}

TEST_F(ActivityStreamTest, A403MeansNotAllowedForTheAccessLevel) {
  api.activity().refuseWith403(true);
  TwitterClient asApp = appClient(client(), token);
  EXPECT_EQ(findRelaySubscription(asApp, "1000").outcome, ActivityOutcome::kNotAllowed);
  EXPECT_EQ(createSubscription(client(), "1000").outcome, ActivityOutcome::kNotAllowed);
  std::unique_ptr<ActivityStream> stream = open();
  ActivityMessage ended = next(*stream);
  // The 403 ends the stream at once, with no kDisconnected and no new attempt before it.
  ASSERT_EQ(ended.kind, Kind::kEnded);
  EXPECT_EQ(ended.end, ActivityStreamEnd::kNotAllowed);
  ActivityMessage none;
  EXPECT_FALSE(stream->take(none));
  EXPECT_EQ(api.activity().subscriptionsCreated(), 0);
}

}  // namespace
