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

std::vector<XChatEvent> eventsFrom(std::initializer_list<std::string> senders) {
  std::vector<XChatEvent> events;
  for (const std::string& sender : senders) events.push_back(eventFrom(sender, sender));
  return events;
}

// X lists `listed` as each user's key version (else "2"); the helper opens an
// event ("<sender>") only when its request brings that sender's key version
// "2". The account is 1000.
struct World {
  std::map<std::string, std::string> listed{{"2001", "1"}, {"2002", "2"}};
  std::vector<std::string> fetched;
  // The users whose keys each decrypt brought.
  std::vector<std::set<std::string>> brought;

  SenderKeyCalls calls() {
    return {[this](std::string_view user) {
              fetched.emplace_back(user);
              ApiAnswer<std::vector<XChatPublicKey>> answer;
              answer.outcome = ApiOutcome::kAnswer;
              auto version = listed.find(std::string(user));
              answer.body = {{std::string(user), "id", "sign", "sig",
                              version == listed.end() ? "2" : version->second}};
              return answer;
            },
            [this](const std::vector<std::string>&, const std::vector<std::string>& encoded,
                   const std::vector<XChatPublicKey>& signingKeys, const std::vector<size_t>&) {
              std::map<std::string, std::string> held;
              for (const XChatPublicKey& key : signingKeys) held[key.userId] = key.publicKeyVersion;
              brought.emplace_back();
              for (const auto& [user, version] : held) brought.back().insert(user);
              DecryptReply reply;
              reply.reply.ok = true;
              for (const std::string& sender : encoded) {
                DecryptedEvent result;
                result.ok = held[sender] == "2";
                if (!result.ok) result.error = "no matching signing key";
                reply.results.push_back(result);
              }
              return reply;
            }};
  }
};

// The cache as the start leaves it: the account's own keys in it.
std::map<std::string, std::vector<XChatPublicKey>> startCache() {
  return {{"1000", {{"1000", "id", "sign", "sig", "2"}}}};
}

TEST(XChatSenderKeys, AnEventThatDoesNotOpenHasItsSendersKeysFetchedOnceMore) {
  World world;
  std::map<std::string, std::vector<XChatPublicKey>> cache;
  SenderKeys keys(cache, "1000", world.calls());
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
    SenderKeys keys(cache, "1000", calls);
    PollResult result = keys.ensure({"2001"}, KeyFetch::kWhenMissing);
    EXPECT_EQ(result.outcome, c.expected) << c.status;
    EXPECT_EQ(cache.count("2001"), c.expected == ApiOutcome::kAnswer ? 1u : 0u) << c.status;
  }
}

// Each decrypt brings the keys of its events' senders and the account's,
// not every key the cache holds.
TEST(XChatSenderKeys, EachDecryptBringsItsSendersKeysAndTheAccountsOnly) {
  World world;
  std::map<std::string, std::vector<XChatPublicKey>> cache = startCache();
  SenderKeys keys(cache, "1000", world.calls());
  ASSERT_TRUE(keys.open({}, eventsFrom({"2002", "2003"})).results.at(1).ok);
  ASSERT_TRUE(keys.open({}, eventsFrom({"2004"})).results.at(0).ok);
  // 2001's event fails under key version 1 and is tried again alone.
  DecryptedEvents opened = keys.open({}, eventsFrom({"2001", "2002"}));
  EXPECT_FALSE(opened.results.at(0).ok);
  EXPECT_TRUE(opened.results.at(1).ok);
  DecryptedEvents kept = keys.openSigned({"K"}, {"2005"}, {"2005"});
  EXPECT_TRUE(kept.results.at(0).ok);
  EXPECT_EQ(world.brought, (std::vector<std::set<std::string>>{{"1000", "2002", "2003"},
                                                               {"1000", "2004"},
                                                               {"1000", "2001", "2002"},
                                                               {"1000", "2001"},
                                                               {"1000", "2005"}}));
}

// At most three users beside the account stay cached: the least recently
// used is dropped, fetched again (once) when next needed, and the account's
// own keys are never dropped.
TEST(XChatSenderKeys, TheCacheKeepsTheMostRecentlyUsedUpToItsBound) {
  World world;
  std::map<std::string, std::vector<XChatPublicKey>> cache = startCache();
  SenderKeys keys(cache, "1000", world.calls(), 3);
  const struct {
    std::initializer_list<std::string> senders;
    std::vector<std::string> fetched;
    std::set<std::string> cachedAfter;
  } steps[] = {
      {{"2002", "2003"}, {"2002", "2003"}, {"1000", "2002", "2003"}},
      {{"2004"}, {"2004"}, {"1000", "2002", "2003", "2004"}},
      // 2002 is used again: 2003 is now the least recently used.
      {{"2002"}, {}, {"1000", "2002", "2003", "2004"}},
      {{"2005"}, {"2005"}, {"1000", "2002", "2004", "2005"}},
      {{"2003", "1000"}, {"2003"}, {"1000", "2002", "2003", "2005"}},
      {{"2002", "2003", "2005"}, {}, {"1000", "2002", "2003", "2005"}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    world.fetched.clear();
    std::vector<XChatEvent> events = eventsFrom(steps[i].senders);
    DecryptedEvents opened = keys.open({}, events);
    for (const DecryptedEvent& result : opened.results) EXPECT_TRUE(result.ok) << "step " << i;
    EXPECT_EQ(world.fetched, steps[i].fetched) << "step " << i;
    std::set<std::string> cached;
    for (const auto& [user, entries] : cache) cached.insert(user);
    EXPECT_EQ(cached, steps[i].cachedAfter) << "step " << i;
  }
}

// A request whose senders are more than the bound opens all of them: the
// bound waits for the next request.
TEST(XChatSenderKeys, ARequestWithMoreSendersThanTheBoundHasAllTheirKeys) {
  World world;
  std::map<std::string, std::vector<XChatPublicKey>> cache = startCache();
  SenderKeys keys(cache, "1000", world.calls(), 2);
  DecryptedEvents opened = keys.open({}, eventsFrom({"2002", "2003", "2004", "2005"}));
  ASSERT_EQ(opened.results.size(), 4u);
  for (const DecryptedEvent& result : opened.results) EXPECT_TRUE(result.ok);
  EXPECT_EQ(cache.size(), 5u);
  keys.open({}, eventsFrom({"2003"}));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.count("2003"), 1u);
  EXPECT_EQ(cache.count("1000"), 1u);
}

}  // namespace
