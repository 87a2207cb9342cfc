// The X Chat poll's walks and its queue of reads, fed by scripted pages.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "xChatWalks.h"

namespace {

// Events pages served from a script by token; a token the script lacks is
// answered with `failure` (status 503 unless told). Each request is recorded.
class ScriptedEvents {
 public:
  // Sequences are served in the order written here, so a script can put them out of order or
  // repeat one. An empty `nextToken` marks the last page.
  struct Page {
    std::vector<std::uint64_t> sequences;
    std::string nextToken;
  };

  // The walk's first request carries an empty token, so a script's first page is keyed by "". An
  // empty script therefore fails on the first request.
  explicit ScriptedEvents(std::map<std::string, Page> pages, long failure = 503)
      : pages_(std::move(pages)), failure_(failure) {}

  // The returned callable holds `this`, so this object must outlive it and must not be moved while
  // it is in use. Sources taken from the same object share `tokens`, which keeps growing across
  // walks.
  XChatEventsSource source() {
    return [this](int, std::string_view token) {
      tokens.emplace_back(token);
      ApiAnswer<XChatEventsPage> answer;
      auto page = pages_.find(std::string(token));
      if (page == pages_.end()) {
        // Except for 429, `outcome` keeps its default value, and the walk has to take that as a
        // failure. A `failure_` of 0 plays a request that got no answer.
        answer.status = failure_;
        if (failure_ == 429) answer.outcome = ApiOutcome::kRateLimited;
        answer.failure = "GET events: status " + std::to_string(failure_);
        return answer;
      }
      answer.outcome = ApiOutcome::kAnswer;
      for (std::uint64_t sequence : page->second.sequences) {
        XChatEvent event;
        event.id = std::to_string(sequence);
        event.sequence = sequence;
        // All events share one creation time, so only the sequence tells them apart. The test of
        // the first start depends on this exact time.
        event.createdAt = "2026-12-21T09:00:00.000Z";
        answer.body.events.push_back(event);
      }
      // "key-a" is on each page and the second key varies with the token, so walks over several
      // pages get repeated keys to merge.
      answer.body.keyEvents = {"key-a", "key-" + std::string(token)};
      answer.body.nextToken = page->second.nextToken;
      return answer;
    };
  }

  std::vector<std::string> tokens;

 private:
  std::map<std::string, Page> pages_;
  long failure_;
};

std::vector<std::uint64_t> sequencesOf(const ConversationEventsWalk& walk) {
  std::vector<std::uint64_t> sequences;
  for (const XChatEvent& event : walk.fresh) sequences.push_back(event.sequence);
  return sequences;
}

TEST(XChatEventsWalk, CollectsEveryEventAboveTheCursorWhateverThePageOrder) {
  const struct {
    const char* order;
    std::vector<std::uint64_t> page;
  } cases[] = {
      {"newest first", {9, 8, 7, 5, 3}},
      {"ascending", {3, 5, 7, 8, 9}},
      {"mixed: a handled one between new ones", {8, 5, 9, 3, 7}},
      {"a new one twice", {9, 8, 9, 7, 5}},
  };
  for (const auto& c : cases) {
    // The token "more" is not in the script. A walk that asked for a second page would get a 503
    // and end as failed instead of at the cursor.
    ScriptedEvents pages({{"", {c.page, "more"}}});
    ConversationEventsWalk walk = walkConversationEvents(pages.source(), 5, 0);
    EXPECT_EQ(walk.end, XChatWalkEnd::kReachedCursor) << c.order;
    // With the cursor at 5, sequences 5 and 3 count as handled. The rest come out ascending, and
    // the 9 served twice is kept once.
    EXPECT_EQ(sequencesOf(walk), (std::vector<std::uint64_t>{7, 8, 9})) << c.order;
    EXPECT_EQ(walk.newestSeen, 9u) << c.order;
    EXPECT_EQ(pages.tokens, std::vector<std::string>{""}) << c.order;
  }
}

TEST(XChatEventsWalk, FollowsThePagesToTheCursorWithinItsBound) {
  // The cursor is 25. The first two pages hold only newer events, so the walk goes on; 20 on page
  // "b" is at or below the cursor, so "c" is never requested.
  ScriptedEvents pages({{"", {{30, 29}, "a"}}, {"a", {{27, 28}, "b"}}, {"b", {{26, 20}, "c"}}});
  ConversationEventsWalk walk = walkConversationEvents(pages.source(), 25, 0);
  EXPECT_EQ(walk.end, XChatWalkEnd::kReachedCursor);
  EXPECT_EQ(sequencesOf(walk), (std::vector<std::uint64_t>{26, 27, 28, 29, 30}));
  // Keys stay in the order first seen. Page "" gives "key-a" and "key-", page "a" gives "key-a"
  // twice more, and page "b" adds "key-b".
  EXPECT_EQ(walk.keyEvents, (std::vector<std::string>{"key-a", "key-", "key-b"}));

  std::map<std::string, ScriptedEvents::Page> endless;
  // Twenty linked pages hold one event each, from 1000 down to 981, all above the cursor, so only
  // the page bound can end this walk.
  for (int i = 0; i < 20; ++i) {
    endless[i == 0 ? "" : std::to_string(i)] = {{static_cast<std::uint64_t>(1000 - i)},
                                                std::to_string(i + 1)};
  }
  ScriptedEvents many(endless);
  walk = walkConversationEvents(many.source(), 25, 0);
  EXPECT_EQ(walk.end, XChatWalkEnd::kPageLimit);
  EXPECT_EQ(walk.fresh.size(), static_cast<size_t>(kMostEventPages));
  // Ten pages cover 1000 down to 991, so this number is tied to `kMostEventPages` and has to
  // change with it.
  EXPECT_EQ(walk.fresh.front().sequence, 991u);  // the newest are kept, oldest first

  // Page "a" names itself as the next page. The walk must stop there, yet it keeps what it has
  // already collected.
  ScriptedEvents repeated({{"", {{30}, "a"}}, {"a", {{29}, "a"}}});
  walk = walkConversationEvents(repeated.source(), 25, 0);
  EXPECT_EQ(walk.end, XChatWalkEnd::kRepeatedToken);
  EXPECT_EQ(sequencesOf(walk), (std::vector<std::uint64_t>{29, 30}));

  ScriptedEvents broken({{"", {{30}, "missing"}}});
  walk = walkConversationEvents(broken.source(), 25, 0);
  EXPECT_EQ(walk.end, XChatWalkEnd::kFailed);
  EXPECT_TRUE(walk.fresh.empty());  // nothing from a walk that broke off
  EXPECT_EQ(walk.last.status, 503);
}

TEST(XChatEventsWalk, CountsTheEventsEveryPageLeftOut) {
  int served = 0;
  auto source = [&](int, std::string_view) {
    ApiAnswer<XChatEventsPage> answer;
    answer.outcome = ApiOutcome::kAnswer;
    answer.body.dropped = served == 0 ? 2 : 1;
    // `served` goes up here, after the line above has read it. The first page reports 2 dropped
    // and leads on; the second reports 1 and ends the walk.
    answer.body.nextToken = served++ == 0 ? "more" : "";
    return answer;
  };
  EXPECT_EQ(walkConversationEvents(source, 5, 0).dropped, 3u);
}

TEST(XChatEventsWalk, AConversationNewToTheCursorIsReadBackToTheFirstStart) {
  // 1797843600000 is that creation time in milliseconds. With no cursor, a start one hour earlier
  // keeps both events, and a start one hour later keeps none but still reports 7 as the newest
  // seen.
  ScriptedEvents pages({{"", {{7, 6}, ""}}});
  // The scripted events were created at 09:00 on 2026-12-21.
  ConversationEventsWalk before =
      walkConversationEvents(pages.source(), std::nullopt, 1797843600000 - 3600000);
  EXPECT_EQ(sequencesOf(before), (std::vector<std::uint64_t>{6, 7}));
  EXPECT_EQ(before.end, XChatWalkEnd::kLastPage);
  ConversationEventsWalk after =
      walkConversationEvents(pages.source(), std::nullopt, 1797843600000 + 3600000);
  EXPECT_TRUE(after.fresh.empty());
  EXPECT_EQ(after.end, XChatWalkEnd::kReachedCursor);
  EXPECT_EQ(after.newestSeen, 7u);
}

// The parameters run id, newest, type, but the struct is filled as id, type, newest. All are
// strings, so the compiler would not catch a swap.
XChatConversation conversation(std::string id, std::string newest, std::string type = "direct") {
  return {std::move(id), std::move(type), std::move(newest)};
}

XChatCursor cursorAt(std::map<std::string, std::uint64_t> lastSequence) {
  XChatCursor cursor;
  for (const auto& [key, sequence] : lastSequence)
    cursor.conversations[key].lastSequence = sequence;
  return cursor;
}

std::vector<std::string> idsOf(const std::vector<XChatConversation>& conversations) {
  std::vector<std::string> ids;
  for (const XChatConversation& c : conversations) ids.push_back(c.id);
  return ids;
}

TEST(XChatConversationList, AnUnchangedConversationFirstDoesNotEndTheWalk) {
  // A typing event moved "g1" to the top; its newest message is handled.
  std::vector<XChatConversationsPage> pages{
      {{conversation("g1", "50"), conversation("g2", "41"), conversation("g3", "30")}, {}, "p1"},
      {{conversation("g4", "20"), conversation("g5", "", "direct"),
        conversation("g6", "99", "other")},
       {{"7", "seven"}},
       ""}};
  std::vector<std::string> tokens;
  auto source = [&](int, std::string_view token) {
    tokens.emplace_back(token);
    ApiAnswer<XChatConversationsPage> answer;
    answer.outcome = ApiOutcome::kAnswer;
    answer.body = pages[token.empty() ? 0 : 1];
    return answer;
  };
  ConversationListWalk walk = walkConversationList(
      source, cursorAt({{"g1", 50}, {"g2", 40}, {"g3", 30}, {"g4", 10}, {"g5", 5}}), "1000");
  // g2 (41 over 40) and g4 (20 over 10) have moved past the cursor. g5 has no newest message to
  // compare, so it counts as changed. g6 is left out for its type, despite its 99.
  EXPECT_EQ(idsOf(walk.changed), (std::vector<std::string>{"g2", "g4", "g5"}));
  EXPECT_EQ(walk.end, XChatWalkEnd::kLastPage);
  EXPECT_EQ(tokens, (std::vector<std::string>{"", "p1"}));
  EXPECT_EQ(walk.usernames.at("7"), "seven");
}

TEST(XChatConversationList, IsBoundedAndAFailedPageFailsTheWalk) {
  int served = 0;
  auto endless = [&](int, std::string_view) {
    ApiAnswer<XChatConversationsPage> answer;
    answer.outcome = ApiOutcome::kAnswer;
    // Each page brings a new ID and a new token, so neither a repeated token nor a merged
    // conversation can hide the page bound.
    answer.body.conversations = {conversation("g" + std::to_string(served), "9")};
    answer.body.nextToken = "t" + std::to_string(++served);
    return answer;
  };
  ConversationListWalk walk = walkConversationList(endless, {}, "1000");
  EXPECT_EQ(walk.end, XChatWalkEnd::kPageLimit);
  EXPECT_EQ(served, kMostConversationPages);
  EXPECT_EQ(walk.changed.size(), static_cast<size_t>(kMostConversationPages));

  auto failing = [](int, std::string_view) {
    ApiAnswer<XChatConversationsPage> answer;
    answer.status = 500;
    answer.failure = "GET list: status 500";
    return answer;
  };
  walk = walkConversationList(failing, {}, "1000");
  EXPECT_EQ(walk.end, XChatWalkEnd::kFailed);
  EXPECT_EQ(walk.last.failure, "GET list: status 500");
}

// The cursor is consulted under each conversation's one form, whatever the
// listing's writing; an ID of no documented form is refused (each once),
// not read; the shown ones are named for the cursor's listing.
TEST(XChatConversationList, ConsultsTheCursorUnderTheOneFormAndRefusesUndocumentedIds) {
  const std::string tenKb(10 * 1024, '7');
  // For user "1000", both "2001:1000" and the bare "2002" map to the form "1000-2001" or
  // "1000-2002" that the cursor uses. The last entry has another type, so it is neither refused
  // nor listed.
  XChatConversationsPage page{
      {conversation("2001:1000", "50"), conversation("2002", "41"), conversation("1000-2003", "30"),
       conversation(tenKb, "9"), conversation("g42", ""), conversation("a b", "8"),
       conversation(tenKb, "9"), conversation("x", "7", "other")},
      {},
      ""};
  page.unreadableNewest = 2;
  auto source = [&](int, std::string_view) {
    ApiAnswer<XChatConversationsPage> answer;
    answer.outcome = ApiOutcome::kAnswer;
    answer.body = page;
    return answer;
  };
  ConversationListWalk walk = walkConversationList(
      source, cursorAt({{"1000-2001", 50}, {"1000-2002", 40}, {"1000-2003", 30}}), "1000");
  // A changed conversation keeps the ID as the listing wrote it, "2002", while `listed` holds
  // "1000-2002".
  EXPECT_EQ(idsOf(walk.changed), (std::vector<std::string>{"2002", "g42"}));
  EXPECT_EQ(walk.refused, (std::vector<std::string>{tenKb, "a b"}));
  EXPECT_EQ(walk.listed, (std::set<std::string>{"1000-2001", "1000-2002", "1000-2003", "g42"}));
  EXPECT_EQ(walk.unreadableNewest, 2u);
}

// Reads every queued conversation as the poller does, each from its own
// script, until one stops the poll; returns the reads in order and the
// verdicts.
std::vector<std::string> readAll(ConversationReadQueue& queue,
                                 std::map<std::string, ScriptedEvents>& scripts,
                                 std::map<std::string, ReadVerdict>& last) {
  std::vector<std::string> reads;
  while (!queue.empty()) {
    XChatConversation next = queue.take();
    // The ID is copied first because `next` is moved into `settle`, which may queue the
    // conversation again.
    std::string id = next.id;
    reads.push_back(id);
    ConversationEventsWalk walk = walkConversationEvents(scripts.at(id).source(), 0, 0);
    // A later try overwrites the earlier verdict, so `last` ends with the final one for each
    // conversation.
    last[id] = queue.settle(std::move(next), walk.last);
    if (last[id] == ReadVerdict::kStopsPoll) break;
  }
  return reads;
}

TEST(XChatReadQueue, LeastRecentlyActiveFirstAndAFailingConversationLeftAfterThreeTries) {
  // "a" always fails. After a 5xx or no answer it goes behind "c" and is tried three times in all;
  // a 404 is not retried.
  const struct {
    const char* failure;
    long status;
    std::vector<std::string> reads;
    ReadVerdict verdict;
  } cases[] = {
      {"5xx for good", 500, {"b", "a", "c", "a", "a"}, ReadVerdict::kLeft},
      {"no answer", 0, {"b", "a", "c", "a", "a"}, ReadVerdict::kLeft},
      {"a request error", 404, {"b", "a", "c"}, ReadVerdict::kLeft},
      {"429", 429, {"b", "a"}, ReadVerdict::kStopsPoll},
  };
  for (const auto& c : cases) {
    std::map<std::string, ScriptedEvents> scripts;
    scripts.emplace("a", ScriptedEvents({}, c.status));
    scripts.emplace("b", ScriptedEvents({{"", {{1}, ""}}}));
    scripts.emplace("c", ScriptedEvents({{"", {{1}, ""}}}));
    // The queue is filled out of order on purpose: "b" (10) must come before "a" (20), and "c",
    // with no newest message, goes last.
    ConversationReadQueue queue(
        {conversation("c", ""), conversation("a", "20"), conversation("b", "10")});
    std::map<std::string, ReadVerdict> last;
    std::vector<std::string> reads = readAll(queue, scripts, last);
    EXPECT_EQ(last["b"], ReadVerdict::kRead) << c.failure;
    // A rate limit stops the poll where it came: nothing more is read.
    EXPECT_EQ(queue.holds("c"), c.status == 429) << c.failure;
    EXPECT_EQ(reads, c.reads) << c.failure;
    EXPECT_EQ(last["a"], c.verdict) << c.failure;
  }
}

TEST(XChatReadQueue, AGroupIsForwardedOldestNewMessageFirst) {
  // The result holds positions in the input, not sequences. 100 is at 2 and 200 at 4; the two 300s
  // keep their order, 0 then 3, and the entry without a value goes last.
  EXPECT_EQ(oldestNewFirst({300, std::nullopt, 100, 300, 200}),
            (std::vector<size_t>{2, 4, 0, 3, 1}));
}

}  // namespace
