#include <gtest/gtest.h>

#include "twitterDmEvents.h"

using namespace std::chrono_literals;

namespace {

TEST(DmEventsCursorFile, HoldsTheIdAsDecimalText) {
  EXPECT_EQ(cursorFileText({0, std::nullopt}), "{\"last_event_id\":\"0\"}\n");
  EXPECT_EQ(cursorFileText({18446744073709551615ULL, std::nullopt}),
            "{\"last_event_id\":\"18446744073709551615\"}\n");
  for (std::uint64_t id : {0ULL, 999ULL, 1000ULL, 1582838535082020868ULL}) {
    EXPECT_EQ(cursorInFile(cursorFileText({id, std::nullopt})), (DmEventsCursor{id, std::nullopt}))
        << id;
  }
}

TEST(DmEventsCursorFile, AFirstStartWithoutEventsKeepsItsTime) {
  DmEventsCursor started{0, 1798275600};
  EXPECT_EQ(cursorFileText(started),
            "{\"last_event_id\":\"0\",\"not_before\":\"2026-12-26T09:00:00Z\"}\n");
  EXPECT_EQ(cursorInFile(cursorFileText(started)), started);
}

TEST(DmEventsCursorFile, RefusesWhatItCannotTrust) {
  static const struct {
    const char* content;
    std::optional<DmEventsCursor> cursor;
  } cases[] = {
      {R"({"last_event_id":"1000"})", DmEventsCursor{1000, std::nullopt}},
      {" {\"last_event_id\" : \"999\", \"note\": 1}\n", DmEventsCursor{999, std::nullopt}},
      {R"({"last_event_id":"0","not_before":"2026-12-26T09:00:00.000Z"})",
       DmEventsCursor{0, 1798275600}},
      {"", std::nullopt},
      {"{", std::nullopt},
      {R"({"last_event_id":"1000"} trailing)", std::nullopt},
      {R"({"last_event_id":1000})", std::nullopt},
      {R"({"last_event_id":""})", std::nullopt},
      {R"({"last_event_id":"12a"})", std::nullopt},
      {R"({"last_event_id":"-1"})", std::nullopt},
      {R"({"last_event_id":"18446744073709551616"})", std::nullopt},
      {R"({"other":"1"})", std::nullopt},
      {R"(["1000"])", std::nullopt},
      // A start time is only ever written with ID 0, and always readable.
      {R"({"last_event_id":"5","not_before":"2026-12-26T09:00:00Z"})", std::nullopt},
      {R"({"last_event_id":"0","not_before":"yesterday"})", std::nullopt},
      {R"({"last_event_id":"0","not_before":null})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cursorInFile(c.content), c.cursor) << c.content;
  EXPECT_EQ(cursorInFile(std::string_view("{\"last_event_id\":\"1\"}\0x", 24)), std::nullopt);
}

// Pages served from a script; each request is recorded.
class ScriptedPages {
 public:
  struct Page {
    std::vector<std::uint64_t> ids;
    std::string nextToken;
  };

  explicit ScriptedPages(std::map<std::string, Page> pagesByToken)
      : pages_(std::move(pagesByToken)) {}

  DmEventsPageSource source() {
    return [this](int, std::string_view token) {
      tokens.emplace_back(token);
      DmEventsAnswer answer;
      auto page = pages_.find(std::string(token));
      if (page == pages_.end()) return answer;  // kFailed
      answer.outcome = ApiOutcome::kAnswer;
      for (std::uint64_t id : page->second.ids) {
        DmEvent event;
        event.id = std::to_string(id);
        event.number = id;
        event.createdAt = "2026-12-21T09:00:00.000Z";
        answer.body.events.push_back(event);
      }
      answer.body.nextToken = page->second.nextToken;
      return answer;
    };
  }

  std::vector<std::string> tokens;

 private:
  std::map<std::string, Page> pages_;
};

std::vector<std::uint64_t> freshIds(const DmEventsWalk& walk) {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, event] : walk.fresh) ids.push_back(id);
  return ids;
}

TEST(DmEventsWalk, CollectsEveryNewerEventWhateverTheOrderAndStopsAtTheCursorsPage) {
  ScriptedPages pages({{"", {{500, 250, 400}, "a"}}, {"a", {{200}, ""}}});
  DmEventsWalk walk = walkDmEvents(pages.source(), {300, std::nullopt});
  EXPECT_EQ(walk.end, WalkEnd::kReachedCursor);
  EXPECT_EQ(freshIds(walk), (std::vector<std::uint64_t>{400, 500}));
  EXPECT_EQ(walk.newestSeenBefore, 250u);
  EXPECT_EQ(pages.tokens, std::vector<std::string>{""});
}

TEST(DmEventsWalk, FollowsThePagesUntilOneReachesTheCursor) {
  ScriptedPages pages(
      {{"", {{900, 800}, "a"}}, {"a", {{600, 700}, "b"}}, {"b", {{550, 300}, "c"}}});
  DmEventsWalk walk = walkDmEvents(pages.source(), {300, std::nullopt});
  EXPECT_EQ(walk.end, WalkEnd::kReachedCursor);
  EXPECT_EQ(freshIds(walk), (std::vector<std::uint64_t>{550, 600, 700, 800, 900}));
  EXPECT_EQ(pages.tokens, (std::vector<std::string>{"", "a", "b"}));
}

TEST(DmEventsWalk, ATokenThatComesAgainEndsTheWalkWithWhatItFound) {
  ScriptedPages pages({{"", {{900}, "a"}}, {"a", {{800}, "a"}}});
  DmEventsWalk walk = walkDmEvents(pages.source(), {300, std::nullopt});
  EXPECT_EQ(walk.end, WalkEnd::kRepeatedToken);
  EXPECT_EQ(freshIds(walk), (std::vector<std::uint64_t>{800, 900}));
  EXPECT_EQ(pages.tokens, (std::vector<std::string>{"", "a"}));
}

TEST(DmEventsWalk, EndsAtTheLastPageTheLimitOrAFailedPage) {
  ScriptedPages last({{"", {{900}, ""}}});
  DmEventsWalk walk = walkDmEvents(last.source(), {300, std::nullopt});
  EXPECT_EQ(walk.end, WalkEnd::kLastPage);
  EXPECT_EQ(freshIds(walk), std::vector<std::uint64_t>{900});

  std::map<std::string, ScriptedPages::Page> endless;
  for (int i = 0; i < 20; ++i) {
    endless[i == 0 ? "" : std::to_string(i)] = {{static_cast<std::uint64_t>(1000 - i)},
                                                std::to_string(i + 1)};
  }
  ScriptedPages many(endless);
  walk = walkDmEvents(many.source(), {300, std::nullopt});
  EXPECT_EQ(walk.end, WalkEnd::kPageLimit);
  EXPECT_EQ(walk.fresh.size(), 10u);
  EXPECT_EQ(many.tokens.size(), 10u);

  ScriptedPages broken({{"", {{900}, "missing"}}});
  walk = walkDmEvents(broken.source(), {300, std::nullopt});
  EXPECT_EQ(walk.end, WalkEnd::kFailed);
}

TEST(DmEventsWalk, AStartTimeMakesOlderEventsOld) {
  ScriptedPages pages({{"", {{500, 400}, ""}}});
  // The scripted events were created at 09:00; a start at 08:00 finds them
  // new, one at 10:00 old.
  DmEventsWalk before = walkDmEvents(pages.source(), {0, 1797840000});
  EXPECT_EQ(freshIds(before), (std::vector<std::uint64_t>{400, 500}));
  DmEventsWalk after = walkDmEvents(pages.source(), {0, 1797847200});
  EXPECT_EQ(after.end, WalkEnd::kReachedCursor);
  EXPECT_EQ(freshIds(after), std::vector<std::uint64_t>{});
  EXPECT_EQ(after.newestSeenBefore, 500u);
}

}  // namespace
