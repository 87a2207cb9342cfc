// The X Chat cursor: its file (the older form too), what the reader refuses,
// the one form of conversation IDs, the remembered message IDs, the pruning,
// and the bound that keeps the file within its own read limit.
#include <gtest/gtest.h>

#include <string>

#include "platform/stateFile.h"
#include "xChatCursor.h"

namespace {

constexpr std::int64_t kNow = 1797880000000;
constexpr std::int64_t kDay = 24LL * 3600 * 1000;

TEST(XChatCursor, ReadsItsOwnFileAndEveryFileTheOlderWriterWrote) {
  static const struct {
    const char* content;
    const char* readsAs;  // xChatCursorText() of what it reads
  } cases[] = {
      // The older form: each entry counts as listed when it is read.
      {R"({"first_start_msec":"1766300000000","conversations":{"1000-2001":"18446744073709551615","g42":"7"}})",
       R"({"first_start_msec":"1766300000000","forgotten_msec":"0","conversations":{"1000-2001":{"sequence":"18446744073709551615","listed_msec":"1797880000000","forwarded":{}},"g42":{"sequence":"7","listed_msec":"1797880000000","forwarded":{}}}})"},
      // One conversation in three writings is one entry, at the latest sequence.
      {R"({"first_start_msec":"1","conversations":{"2001-1000":"5","1000:2001":"9","01000-2001":"3"}})",
       R"({"first_start_msec":"1","forgotten_msec":"0","conversations":{"1000-2001":{"sequence":"9","listed_msec":"1797880000000","forwarded":{}}}})"},
      // An ID of none of X's forms is never read again: it is left out. A
      // bare user ID waits for the account's to join its pair.
      {R"({"first_start_msec":"1","conversations":{"2001":"4","x y":"5","12345678901234567890":"6","g":"7"}})",
       R"({"first_start_msec":"1","forgotten_msec":"0","conversations":{"2001":{"sequence":"4","listed_msec":"1797880000000","forwarded":{}}}})"},
      {R"({"first_start_msec":"1","conversations":{}})",
       R"({"first_start_msec":"1","forgotten_msec":"0","conversations":{}})"},
      // Its own form, remembered IDs read back oldest first.
      {R"({"first_start_msec":"1","forgotten_msec":"8","conversations":{"g42":{"sequence":"7","listed_msec":"9","forwarded":{"b-2":"20","a_1":"10"}}}})",
       R"({"first_start_msec":"1","forgotten_msec":"8","conversations":{"g42":{"sequence":"7","listed_msec":"9","forwarded":{"a_1":"10","b-2":"20"}}}})"},
  };
  for (const auto& c : cases) {
    std::optional<XChatCursor> cursor = xChatCursorInFile(c.content, kNow);
    ASSERT_TRUE(cursor) << c.content;
    EXPECT_EQ(xChatCursorText(*cursor), std::string(c.readsAs) + "\n") << c.content;
    std::optional<XChatCursor> again = xChatCursorInFile(xChatCursorText(*cursor), kNow + 1);
    ASSERT_TRUE(again) << c.content;
    EXPECT_EQ(xChatCursorText(*again), xChatCursorText(*cursor)) << c.content;
  }
}

TEST(XChatCursor, RefusesWhatItCannotTrust) {
  std::string tooManyRemembered;
  for (size_t i = 0; i <= kMostRememberedMessages; ++i) {
    tooManyRemembered += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":\"1\"";
  }
  std::string oldAndLarge = R"({"first_start_msec":"1","conversations":{"g1":"1")";
  oldAndLarge += std::string(kLargestStateFile, ' ') + "}}";
  const std::string refused[] = {
      "{}",
      R"({"first_start_msec":"1","conversations":[]})",
      R"({"first_start_msec":1,"conversations":{}})",
      R"({"first_start_msec":"9223372036854775808","conversations":{}})",
      R"({"first_start_msec":"1","forgotten_msec":"x","conversations":{}})",
      R"({"first_start_msec":"1","conversations":{"a":7}})",
      R"({"first_start_msec":"1","conversations":{"a":"-7"}})",
      R"({"first_start_msec":"1","conversations":{"":"7"}})",
      R"({"conversations":{}})",
      // Its own form is checked whole: the writer writes nothing else.
      R"({"first_start_msec":"1","conversations":{"x":{"sequence":"1","listed_msec":"1","forwarded":{}}}})",
      R"({"first_start_msec":"1","conversations":{"g1":{"sequence":"1","forwarded":{}}}})",
      R"({"first_start_msec":"1","conversations":{"g1":{"sequence":"1","listed_msec":"1","forwarded":[]}}})",
      R"({"first_start_msec":"1","conversations":{"g1":{"sequence":"18446744073709551616","listed_msec":"1","forwarded":{}}}})",
      R"({"first_start_msec":"1","conversations":{"g1":{"sequence":"1","listed_msec":"1","forwarded":{"a b":"1"}}}})",
      R"({"first_start_msec":"1","conversations":{"g1":{"sequence":"1","listed_msec":"1","forwarded":{"m":1}}}})",
      R"({"first_start_msec":"1","conversations":{"g1":{"sequence":"1","listed_msec":"1","forwarded":{)" +
          tooManyRemembered + "}}}}",
      // The older form only ever came within the older limit.
      oldAndLarge,
      std::string("{\"first_start_msec\":\"1\",\"conversations\":{}}\0", 44),
  };
  for (const std::string& content : refused) {
    EXPECT_FALSE(xChatCursorInFile(content, kNow)) << content.substr(0, 200);
  }
}

TEST(XChatCursor, ConversationIdsHaveOneFormAndOnlyXsFormsAreTaken) {
  static const struct {
    const char* id;
    const char* account;
    const char* form;  // nullptr: refused
  } cases[] = {
      {"901:1458392047", "901", "901-1458392047"},
      {"901-1458392047", "901", "901-1458392047"},
      {"1458392047-901", "901", "901-1458392047"},
      {"1458392047:901", "", "901-1458392047"},
      {"1458392047", "901", "901-1458392047"},  // the other member's ID alone
      {"1458392047", "", "1458392047"},
      {"0042-7", "", "7-42"},
      {"g42", "901", "g42"},
      {"g0042", "901", "g42"},
      {"9999999999999999999-1", "", "1-9999999999999999999"},
      {"", "901", nullptr},
      {"g", "901", nullptr},
      {"G42", "901", nullptr},
      {"12345678901234567890", "901", nullptr},  // 20 digits
      {"1-2-3", "901", nullptr},
      {"1:2-3", "901", nullptr},
      {"1-", "901", nullptr},
      {"-1", "901", nullptr},
      {" 1", "901", nullptr},
      {"1\n", "901", nullptr},
      {"g1-2", "901", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::string> form = cursorConversationId(c.id, c.account);
    if (c.form) {
      EXPECT_EQ(form, std::optional<std::string>(c.form)) << c.id;
    } else {
      EXPECT_FALSE(form) << c.id << " -> " << form.value_or("");
    }
  }
  EXPECT_FALSE(cursorConversationId(std::string(10 * 1024, '1'), "901"));
}

TEST(XChatCursor, RemembersTheLastMessagesForwardedForThirtyDays) {
  XChatCursor cursor;
  rememberForwarded(cursor, "1000-2001", "first", 70, kNow - 31 * kDay);
  // A conversation new to the cursor gets its entry at the message.
  EXPECT_EQ(cursor.conversations.at("1000-2001").lastSequence, 70u);
  EXPECT_TRUE(wasForwarded(cursor, "1000-2001", "first"));
  EXPECT_FALSE(wasForwarded(cursor, "1000-2002", "first"));
  for (size_t i = 0; i < kMostRememberedMessages + 5; ++i) {
    rememberForwarded(cursor, "1000-2001", "m" + std::to_string(i), 71, kNow);
  }
  const XChatConversationCursor& entry = cursor.conversations.at("1000-2001");
  EXPECT_EQ(entry.forwarded.size(), kMostRememberedMessages);
  EXPECT_EQ(entry.lastSequence, 70u);
  EXPECT_FALSE(wasForwarded(cursor, "1000-2001", "first"));  // 31 days ago
  EXPECT_FALSE(wasForwarded(cursor, "1000-2001", "m4"));     // the oldest go first
  EXPECT_TRUE(wasForwarded(cursor, "1000-2001", "m5"));
  rememberForwarded(cursor, "1000-2001", "m5", 71, kNow);
  EXPECT_EQ(cursor.conversations.at("1000-2001").forwarded.size(), kMostRememberedMessages);

  EXPECT_TRUE(isRememberableMessageId("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(isRememberableMessageId(std::string(kLongestMessageId, 'a')));
  EXPECT_FALSE(isRememberableMessageId(std::string(kLongestMessageId + 1, 'a')));
  EXPECT_FALSE(isRememberableMessageId(""));
  EXPECT_FALSE(isRememberableMessageId("a\"b"));
}

TEST(XChatCursor, TheListingKeepsConversationsAndForgetsTheLongUnlisted) {
  XChatCursor cursor;
  cursor.firstStartMsec = kNow - 90 * kDay;
  cursor.conversations["1000-2001"] = {5, kNow - 40 * kDay, {}};
  cursor.conversations["1000-2002"] = {6, kNow - 29 * kDay, {{"old", kNow - 31 * kDay}}};
  cursor.conversations["g42"] = {7, kNow - 31 * kDay, {}};
  cursor.conversations["2003"] = {8, kNow - 50 * kDay, {}};  // an older file's bare ID
  std::vector<std::string> lines = noteListing(cursor, {"1000-2001", "1000-2003"}, "1000", kNow);
  // Listed now: kept, the bare ID joined with its pair. Unlisted 31 days: gone.
  EXPECT_EQ(cursor.conversations.size(), 3u);
  EXPECT_EQ(cursor.conversations.at("1000-2001").listedMsec, kNow);
  EXPECT_EQ(cursor.conversations.at("1000-2003").lastSequence, 8u);
  EXPECT_EQ(cursor.conversations.at("1000-2003").listedMsec, kNow);
  EXPECT_TRUE(cursor.conversations.at("1000-2002").forwarded.empty());  // 31 days old
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "X Chat conversation g42 leaves xChatCursor.json: the conversation list has not "
            "shown it for 30 days; should it come back, what was created in it before it was "
            "last listed is not forwarded");
  // What a forgotten conversation may bring back is bounded by when it was listed.
  EXPECT_EQ(cursor.forgottenMsec, kNow - 31 * kDay);
  EXPECT_EQ(newConversationsFromMsec(cursor), kNow - 31 * kDay);
}

TEST(XChatCursor, TheCapLeavesRoomForTheListedOnesNewToTheCursor) {
  XChatCursor cursor;
  for (size_t i = 0; i < kMostCursorConversations; ++i) {
    cursor.conversations["g" + std::to_string(i)] = {1, kNow - static_cast<std::int64_t>(i), {}};
  }
  std::vector<std::string> lines = noteListing(cursor, {"g0", "g1", "1-2", "1-3"}, "1", kNow);
  // Two listed conversations are new: the two longest unlisted make room.
  EXPECT_EQ(cursor.conversations.size(), kMostCursorConversations - 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      lines[0].starts_with("X Chat conversation g1999 leaves xChatCursor.json: it keeps "
                           "at most 2000 conversations, and this one is the longest "
                           "unlisted;"))
      << lines[0];
  EXPECT_EQ(cursor.forgottenMsec, kNow - 1998);
  moveCursor(cursor, "1-2", 9, kNow);
  moveCursor(cursor, "1-3", 9, kNow);
  EXPECT_EQ(cursor.conversations.size(), kMostCursorConversations);
}

// The writer's largest text, every bound at its limit, stays within the
// file's read limit, and the reader takes it back; one conversation more is
// refused.
TEST(XChatCursor, TheLargestCursorFitsItsReadLimit) {
  XChatCursor cursor;
  cursor.firstStartMsec = INT64_MAX;
  cursor.forgottenMsec = INT64_MAX;
  std::vector<RememberedMessage> forwarded;
  for (size_t i = 0; i < kMostRememberedMessages; ++i) {
    std::string id = std::to_string(i);
    forwarded.push_back({std::string(kLongestMessageId - id.size(), 'f') + id, INT64_MAX});
  }
  for (size_t i = 0; i < kMostCursorConversations; ++i) {
    std::string n = std::to_string(i);
    std::string key = "1" + std::string(18, '0') + "-9" + std::string(18 - n.size(), '0') + n;
    ASSERT_EQ(key.size(), kLongestConversationId);
    cursor.conversations[key] = {UINT64_MAX, INT64_MAX, forwarded};
  }
  std::string text = xChatCursorText(cursor);
  // The arithmetic is exact but for the commas it counts after each last
  // remembered ID and after the last conversation.
  EXPECT_EQ(text.size(), kLargestCursorText - kMostCursorConversations - 1);
  EXPECT_LE(kLargestCursorText, kLargestCursorFile);
  EXPECT_EQ(kLargestCursorFile, 35u << 20);
  std::optional<XChatCursor> back = xChatCursorInFile(text, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->conversations, cursor.conversations);
  cursor.conversations["g1"] = {1, 1, {}};
  EXPECT_FALSE(xChatCursorInFile(xChatCursorText(cursor), 0));
}

}  // namespace
