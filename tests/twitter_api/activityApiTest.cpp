// The X Activity API wire without the network: the readers of deliveries,
// subscription lists and token answers, the requests as X documents them,
// and the finding of the relay's own subscription.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "twitter_api/activityApi.h"

namespace {

TwitterClient client() {
  TwitterClient c;
  c.credentials = {"key with space+plus", "secret:colon/slash", "token", "tokenSecret"};
  c.apiV2Base = "https://api.x.com/2/";
  return c;
}

// The chat.received payload as X's event-payloads page shows it.
const char* kChatReceived =
    R"({"data":{"event_uuid":"e-1","filter":{"user_id":"1000"},"event_type":"chat.received",)"
    R"("tag":"wrenrelay","payload":{"conversation_token":"ct","id":"m-uuid",)"
    R"("created_at_msec":"1766300000000","sender_id":"2001","conversation_id":"1000:2001",)"
    R"("conversation_key_version":"17","encoded_event":"AAAA","conversation_key_change_event":)"
    R"("BBBB","message_event_signature":{"signature":"c2ln"}}}})";

TEST(ActivityDelivery, ReadsEveryMemberOfAChatReceived) {
  std::optional<ActivityDelivery> delivery = parseActivityDelivery(kChatReceived);
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->kind, ActivityDelivery::Kind::kChatReceived);
  const ChatReceived& chat = delivery->chat;
  EXPECT_EQ(chat.eventUuid, "e-1");
  EXPECT_EQ(chat.userId, "1000");
  EXPECT_EQ(chat.eventType, "chat.received");
  EXPECT_EQ(chat.tag, "wrenrelay");
  EXPECT_EQ(chat.conversationId, "1000:2001");
  EXPECT_EQ(chat.messageId, "m-uuid");
  EXPECT_EQ(chat.senderId, "2001");
  EXPECT_EQ(chat.createdAtMsec, "1766300000000");
  EXPECT_EQ(chat.keyVersion, "17");
  EXPECT_EQ(chat.encodedEvent, "AAAA");
  EXPECT_EQ(chat.keyChangeEvent, "BBBB");
  EXPECT_EQ(chat.conversationToken, "ct");
}

TEST(ActivityDelivery, ClassifiesWhatIsNotAChatReceived) {
  using Kind = ActivityDelivery::Kind;
  static const struct {
    const char* record;
    std::optional<Kind> kind;  // nullopt: not a JSON object at all
  } cases[] = {
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"data":{"event_uuid":"e)", std::nullopt},
      {"{}", Kind::kUnreadable},
      {R"({"data":"text"})", Kind::kUnreadable},
      {R"({"errors":[{"title":"operational-disconnect"}]})", Kind::kUnreadable},
      {R"({"data":{"event_type":"chat.received"}})", Kind::kUnreadable},
      {R"({"data":{"event_type":"chat.received","payload":{"id":"m"}}})", Kind::kUnreadable},
      {R"({"data":{"event_type":"chat.received","payload":{"encoded_event":"AA"}}})",
       Kind::kUnreadable},
      {R"({"data":{"event_type":"chat.received","payload":{"id":7,"encoded_event":"AA"}}})",
       Kind::kUnreadable},
      {R"({"data":{"event_type":"chat.received","payload":{"id":"m","encoded_event":"AA"}}})",
       Kind::kChatReceived},
      {R"({"data":{"event_type":"chat.sent","payload":{"id":"m","encoded_event":"AA"}}})",
       Kind::kOtherEvent},
      {R"({"data":{"event_type":"profile.update.bio","payload":{"before":"a"}}})",
       Kind::kOtherEvent},
      {R"({"data":{"payload":{"id":"m","encoded_event":"AA"}}})", Kind::kOtherEvent},
  };
  for (const auto& c : cases) {
    std::optional<ActivityDelivery> delivery = parseActivityDelivery(c.record);
    ASSERT_EQ(delivery.has_value(), c.kind.has_value()) << c.record;
    if (delivery) {
      EXPECT_EQ(delivery->kind, *c.kind) << c.record;
    }
  }
}

TEST(ActivityDelivery, TakesNumbersForIdsAndRepairsBadText) {
  std::optional<ActivityDelivery> delivery = parseActivityDelivery(
      "{\"data\":{\"event_uuid\":\"e\xff\",\"filter\":{\"user_id\":1000},\"event_type\":"
      "\"chat.received\",\"payload\":{\"id\":\"m\",\"sender_id\":2001,\"created_at_msec\":"
      "1766300000000,\"encoded_event\":\"AA\"}}}");
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->kind, ActivityDelivery::Kind::kChatReceived);
  EXPECT_EQ(delivery->chat.eventUuid, "e\xef\xbf\xbd");
  EXPECT_EQ(delivery->chat.userId, "1000");
  EXPECT_EQ(delivery->chat.senderId, "2001");
  EXPECT_EQ(delivery->chat.createdAtMsec, "1766300000000");
}

TEST(ActivitySubscriptions, ReadsAPageAndFindsOnlyTheRelaysOwn) {
  std::optional<ActivitySubscriptionsPage> page = parseSubscriptionsPage(R"({"data":[
      {"subscription_id":"1","event_type":"chat.received","filter":{"user_id":"1000"}},
      {"subscription_id":"2","event_type":"chat.sent","filter":{"user_id":"1000"},"tag":"wrenrelay"},
      {"subscription_id":"3","event_type":"chat.received","filter":{"user_id":"1001"},"tag":"wrenrelay"},
      {"event_type":"chat.received","filter":{"user_id":"1000"},"tag":"wrenrelay"},
      "junk",
      {"subscription_id":5,"event_type":"chat.received","filter":{"user_id":"1000"},"tag":"wrenrelay"}],
      "meta":{"total_subscriptions":5,"next_token":"s5"}})");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->subscriptions.size(), 4u);  // the one without an ID and the junk left out
  EXPECT_EQ(page->nextToken, "s5");
  const ActivitySubscription* own = relaySubscription(page->subscriptions, "1000");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->id, "5");
  EXPECT_EQ(relaySubscription(page->subscriptions, "1000", "other"), nullptr);
  EXPECT_EQ(relaySubscription(page->subscriptions, "2000"), nullptr);
  EXPECT_FALSE(parseSubscriptionsPage("[]"));
  EXPECT_TRUE(
      parseSubscriptionsPage(R"({"meta":{"total_subscriptions":0}})")->subscriptions.empty());
}

TEST(ActivitySubscriptions, ReadsTheCreatedOneInEachShapeSeen) {
  static const struct {
    const char* body;
    const char* id;  // "" when none is read
  } cases[] = {
      {R"({"data":{"subscription_id":"9","event_type":"chat.received"}})", "9"},
      {R"({"data":[{"subscription_id":"9"}],"meta":{"total_subscriptions":1}})", "9"},
      {R"({"data":{"subscription":{"subscription_id":"9"}}})", "9"},
      {R"({"data":{}})", ""},
      {R"({"errors":[{"message":"DuplicateSubscription"}]})", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    std::optional<ActivitySubscription> created = parseCreatedSubscription(c.body);
    EXPECT_EQ(created ? created->id : "", c.id) << c.body;
  }
}

TEST(ActivityRequests, AreShapedAsXDocumentsThem) {
  HttpRequest token = appTokenRequest(client());
  EXPECT_EQ(token.method, "POST");
  EXPECT_EQ(token.url, "https://api.x.com/oauth2/token");
  EXPECT_EQ(token.body, "grant_type=client_credentials");
  // RFC 6749 section 2.3.1: each of the two form-encoded, then joined and Base64.
  std::string basic =
      "Authorization: Basic " + base64Encode("key+with+space%2Bplus:secret%3Acolon%2Fslash");
  EXPECT_NE(std::find(token.headers.begin(), token.headers.end(), basic), token.headers.end());

  EXPECT_EQ(activityStreamRequest(client(), 0).url, "https://api.x.com/2/activity/stream");
  EXPECT_EQ(activityStreamRequest(client(), 3).url,
            "https://api.x.com/2/activity/stream?backfill_minutes=3");
  EXPECT_EQ(activityStreamRequest(client(), 6).url, "https://api.x.com/2/activity/stream");
  EXPECT_EQ(subscriptionsRequest(client(), "a b").url,
            "https://api.x.com/2/activity/subscriptions?pagination_token=a%20b");
  EXPECT_EQ(deleteSubscriptionRequest(client(), "12/..").url,
            "https://api.x.com/2/activity/subscriptions/12%2F..");
  HttpRequest create = createSubscriptionRequest(client(), "1000");
  EXPECT_EQ(nlohmann::json::parse(create.body),
            nlohmann::json::parse(R"({"event_type":"chat.received","filter":{"user_id":"1000"},)"
                                  R"("tag":"wrenrelay"})"));
}

TEST(ActivityAnswers, ReadTheAppTokenAndTheRefusalsForTheAccessLevel) {
  EXPECT_EQ(parseAppToken(R"({"token_type":"bearer","access_token":"AAAA%2F"})"), "AAAA%2F");
  EXPECT_EQ(parseAppToken(R"({"token_type":"Bearer","access_token":"A"})"), "A");
  EXPECT_FALSE(parseAppToken(R"({"token_type":"mac","access_token":"A"})"));
  EXPECT_FALSE(parseAppToken(R"({"token_type":"bearer","access_token":""})"));
  EXPECT_FALSE(parseAppToken("{\"token_type\":\"bearer\",\"access_token\":\"A\\r\\nX: y\"}"));

  EXPECT_TRUE(notAllowedAnswer({403, "", {}, {}}));
  EXPECT_TRUE(notAllowedAnswer(
      {400, R"({"type":"https://api.twitter.com/2/problems/client-forbidden"})", {}, {}}));
  EXPECT_FALSE(notAllowedAnswer({401, R"({"title":"Unauthorized"})", {}, {}}));
  EXPECT_FALSE(notAllowedAnswer(
      {200, R"({"type":"https://api.twitter.com/2/problems/client-forbidden"})", {}, {}}));
}

}  // namespace
