// The senders' key cache and its retry, with X and the helper played by
// functions.
#include <gtest/gtest.h>

#include "xChatPeople.h"

namespace {

XChatEvent eventFrom(std::string sender, std::string encoded) {
  XChatEvent event;
  event.senderId = std::move(sender);
  event.encodedEvent = std::move(encoded);
  event.keyVersion = "1";
  return event;
}

// X lists `listed` as each user's key version; the helper opens an event
// ("<sender>") only while it holds that sender's key version "2".
struct World {
  std::map<std::string, std::string> listed{{"2001", "1"}, {"2002", "2"}};
  std::vector<std::string> fetched;
  std::map<std::string, std::string> helperHolds;

  SenderKeyCalls calls() {
    return {[this](std::string_view user) {
              fetched.emplace_back(user);
              ApiAnswer<std::vector<XChatPublicKey>> answer;
              answer.outcome = ApiOutcome::kAnswer;
              answer.body = {{std::string(user), "id", "sign", "sig", listed[std::string(user)]}};
              return answer;
            },
            [this](const std::vector<XChatPublicKey>& all) -> std::optional<std::string> {
              helperHolds.clear();
              for (const XChatPublicKey& key : all) helperHolds[key.userId] = key.publicKeyVersion;
              return std::nullopt;
            },
            [this](const std::vector<std::string>&, const std::vector<std::string>& encoded,
                   const std::vector<size_t>&) {
              DecryptReply reply;
              reply.reply.ok = true;
              for (const std::string& sender : encoded) {
                DecryptedEvent result;
                result.ok = helperHolds[sender] == "2";
                if (!result.ok) result.error = "no matching signing key";
                reply.results.push_back(result);
              }
              return reply;
            }};
  }
};

TEST(XChatSenderKeys, AnEventThatDoesNotOpenHasItsSendersKeysFetchedOnceMore) {
  World world;
  std::map<std::string, std::vector<XChatPublicKey>> cache;
  SenderKeys keys(cache, world.calls());
  std::vector<XChatEvent> events{eventFrom("2001", "2001"), eventFrom("2002", "2002")};
  // alice's new key (version 2) is listed only after her event came.
  DecryptedEvents first = keys.open({}, events);
  ASSERT_EQ(first.result.outcome, ApiOutcome::kAnswer);
  EXPECT_FALSE(first.results[0].ok);
  EXPECT_TRUE(first.results[1].ok);
  EXPECT_EQ(world.fetched, (std::vector<std::string>{"2001", "2002", "2001"}));
  EXPECT_EQ(keys.takeRenewed(), (std::set<std::string>{"2001", "2002"}));

  world.listed["2001"] = "2";
  world.fetched.clear();
  DecryptedEvents second = keys.open({}, events);
  EXPECT_TRUE(second.results[0].ok);
  EXPECT_TRUE(second.results[1].ok);
  // Cached keys are not asked again; the failing sender's are, once.
  EXPECT_EQ(world.fetched, std::vector<std::string>{"2001"});
  EXPECT_EQ(keys.takeRenewed(), std::set<std::string>{"2001"});
  EXPECT_TRUE(keys.takeRenewed().empty());
}

TEST(XChatSenderKeys, ARequestErrorLeavesTheUserWithoutKeysAndAFailureStops) {
  const struct {
    long status;
    ApiOutcome outcome;
    ApiOutcome expected;
  } cases[] = {
      {404, ApiOutcome::kFailed, ApiOutcome::kAnswer},
      {503, ApiOutcome::kFailed, ApiOutcome::kFailed},
      {429, ApiOutcome::kRateLimited, ApiOutcome::kRateLimited},
  };
  for (const auto& c : cases) {
    World world;
    SenderKeyCalls calls = world.calls();
    calls.fetch = [&](std::string_view) {
      ApiAnswer<std::vector<XChatPublicKey>> answer;
      answer.outcome = c.outcome;
      answer.status = c.status;
      answer.failure = "GET keys: status " + std::to_string(c.status);
      return answer;
    };
    std::map<std::string, std::vector<XChatPublicKey>> cache;
    SenderKeys keys(cache, calls);
    PollResult result = keys.ensure({"2001"}, KeyFetch::kWhenMissing);
    EXPECT_EQ(result.outcome, c.expected) << c.status;
    EXPECT_EQ(cache.count("2001"), c.expected == ApiOutcome::kAnswer ? 1u : 0u) << c.status;
  }
}

}  // namespace
