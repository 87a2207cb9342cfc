// The stand-in X Chat API checked through the relay's own signed client: a
// stand-in that pages, releases or signs differently from X would let relay
// faults through.
#include <gtest/gtest.h>

#include "fakeXChatApi.h"
#include "relayProcess.h"
#include "twitterConfigClient.h"
#include "twitter_api/oauth2Tokens.h"
#include "twitter_api/xChatApi.h"

namespace {

using Json = nlohmann::json;

// Hands out one fixed access token, and no other after a 401.
struct FixedToken : BearerTokenSource {
  // In the initializer the inner name is the parameter and the outer one the member, so the
  // moved-in argument fills the member. Inside the methods the name means the member again.
  explicit FixedToken(std::string token) : token(std::move(token)) {}
  BearerToken current() override { return {token, {}, false}; }
  BearerToken renewedAfterRefusal(std::string_view) override { return {}; }
  bool hasGivenUp() override { return false; }
  std::string token;
};

class FakeXChatApiTest : public ::testing::Test {
 protected:
  // Steps 0 to 2 are alice's messages and step 3 is bob's only one. Releasing through step 1
  // therefore leaves bob's conversation without a message.
  static Json script() {
    Json steps = Json::array();
    for (int i = 0; i < 3; ++i) {
      steps.push_back({{"kind", "message"},
                       {"conversation", "1000-2001"},
                       {"sender", "2001"},
                       {"text", "m" + std::to_string(i)}});
    }
    steps.push_back(
        {{"kind", "message"}, {"conversation", "1000-2002"}, {"sender", "2002"}, {"text", "b"}});
    return Json{{"account", {{"user_id", "1000"}, {"username", "relayowner"}}},
                {"people",
                 {{{"user_id", "2001"}, {"username", "alice"}},
                  {{"user_id", "2002"}, {"username", "bob"}}}},
                {"conversations",
                 {{{"id", "1000-2001"}, {"members", {"1000", "2001"}}},
                  {{"id", "1000-2002"}, {"members", {"1000", "2002"}}}}},
                {"steps", steps}};
  }
  // Each call builds a new client, so a test can give its own copy a bearer source while later
  // calls still sign with OAuth 1.
  TwitterClient client() const { return twitterClientFor(api); }
  // The 1 is the last step released at the start, counted from 0. Steps 2 and 3 stay back until a
  // test releases them.
  FakeXChatApi api{buildXChatWorld(script()), 1};
};

TEST_F(FakeXChatApiTest, ServesReleasedEventsNewestFirstInPagesWithTheirKeyEvents) {
  // The colon form of the ID is used here and the dash form for the next page. Both must lead to
  // the same conversation, and the page token must work across them.
  ApiAnswer<XChatEventsPage> first = fetchConversationEvents(client(), "1000:2001", 2, {});
  ASSERT_EQ(first.outcome, ApiOutcome::kAnswer) << first.failure;
  // Steps 0 and 1 are out, and the conversation's opening key change.
  ASSERT_EQ(first.body.events.size(), 2u);
  EXPECT_GT(first.body.events[0].sequence, first.body.events[1].sequence);
  EXPECT_EQ(first.body.keyEvents.size(), 1u);
  // An empty token is also how a first page is asked for, so going on without one would fetch the
  // same page again.
  ASSERT_FALSE(first.body.nextToken.empty());
  ApiAnswer<XChatEventsPage> second =
      fetchConversationEvents(client(), "1000-2001", 2, first.body.nextToken);
  // Two messages and the key change make three events, so pages of two hold two and then one.
  ASSERT_EQ(second.body.events.size(), 1u);
  EXPECT_TRUE(second.body.nextToken.empty());
  // The strict comparison proves that the second page starts below the oldest event of the first,
  // with no overlap.
  EXPECT_LT(second.body.events[0].sequence, first.body.events[1].sequence);

  // The second conversation shows only once its first message is out.
  ApiAnswer<XChatConversationsPage> listed = fetchConversations(client(), 50, {});
  ASSERT_EQ(listed.body.conversations.size(), 1u);
  api.releaseThrough(3);
  listed = fetchConversations(client(), 50, {});
  ASSERT_EQ(listed.body.conversations.size(), 2u);
  EXPECT_EQ(listed.body.conversations[0].id, "1000-2002");  // most recently active first
  EXPECT_EQ(listed.body.usernames.at("2001"), "alice");
  // This covers every request recorded so far, so a page that was served despite a bad signature
  // still fails the test.
  for (const TwitterRequest& r : api.requests()) EXPECT_TRUE(r.oauth.passed) << r.oauth.problem;
}

TEST_F(FakeXChatApiTest, RefusesAnUnsignedRequestAndTakesKeyRegistrations) {
  // Sent without signing, unlike the requests below. A 401 is still a response, so its presence is
  // checked before its status.
  HttpResult plain = sendRequest(conversationsRequest(client(), 50, {}));
  ASSERT_TRUE(plain.response);
  EXPECT_EQ(plain.response->status, 401);

  HttpRequest registration{"POST",
                           client().apiV2Base + "users/1000/public_keys",
                           {"Content-Type: application/json"},
                           R"({"public_key":{"public_key":"UEs="}})"};
  HttpResult answer = sendSigned(client(), registration);
  ASSERT_TRUE(answer.response);
  EXPECT_EQ(answer.response->status, 200);
  // The body must be recorded byte for byte, as the comparison is between strings and not between
  // parsed JSON.
  EXPECT_EQ(api.registrations(),
            std::vector<std::string>{R"({"public_key":{"public_key":"UEs="}})"});
  // The script names no key for alice, yet one is served. The registration above was for user 1000
  // and must not add to her count.
  std::optional<std::vector<XChatPublicKey>> keys = parsePublicKeys(
      sendSigned(client(), publicKeysRequest(client(), "2001")).response->body, "2001");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1u);
}

TEST_F(FakeXChatApiTest, TakesOnlyTheLiveBearerTokenAndRefusesOAuth1WhenTold) {
  const OAuth2App& app = api.tokenEndpoint().app();
  OAuth2Client oauth2{app.clientId, app.clientSecret, api.apiEndpoint() + "2/oauth2/token"};
  // The account's OAuth 1 token and secret are traded for OAuth 2 tokens while OAuth 1 is still
  // accepted.
  TokenAnswer granted =
      requestTokens(exchangeRequest(oauth2, api.keys().accessToken, api.keys().accessTokenSecret));
  ASSERT_EQ(granted.outcome, TokenOutcome::kGranted) << granted.failure;
  api.refuseOAuth1();
  EXPECT_EQ(fetchConversations(client(), 10, {}).outcome, ApiOutcome::kRefused);

  TwitterClient bearer = client();
  bearer.bearer = std::make_shared<FixedToken>(granted.tokens.accessToken);
  ApiAnswer<XChatConversationsPage> live = fetchConversations(bearer, 10, {});
  EXPECT_EQ(live.outcome, ApiOutcome::kAnswer) << live.failure;
  // One extra character at the end shows that the whole token is compared and not just its
  // beginning. The source has no renewed token to offer, so the refusal stands.
  bearer.bearer = std::make_shared<FixedToken>(granted.tokens.accessToken + "x");
  EXPECT_EQ(fetchConversations(bearer, 10, {}).outcome, ApiOutcome::kRefused);
  EXPECT_EQ(api.tokenEndpoint().faults(), std::vector<std::string>{});
}

}  // namespace
