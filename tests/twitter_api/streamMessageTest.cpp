#include <gtest/gtest.h>

#include <string>

#include "twitter_api/recordFramer.h"
#include "twitter_api/streamMessage.h"

namespace {

bool carriesNoText(const StreamMessage& message) {
  const DirectMessage& dm = message.directMessage;
  return dm.senderScreenName.empty() && dm.text.empty() && dm.createdAt.empty();
}

TEST(ClassifyRecord, TakesTheKindFromTheFirstMemberNameInRuleOrder) {
  static const struct {
    std::string record;
    StreamKind kind;
  } cases[] = {
      {R"({"retweet_count":0,"text":"hi"})", StreamKind::kTweet},
      {R"({"direct_message":{"id":1}})", StreamKind::kDirectMessage},
      {R"({"delete":{"status":{"id":1}}})", StreamKind::kStatusDeletion},
      {R"({"scrub_geo":{"user_id":2}})", StreamKind::kLocationDeletion},
      {R"({"limit":{"track":5}})", StreamKind::kStreamLimit},
      {R"({"status_withheld":{"id":3}})", StreamKind::kStatusWithheld},
      {R"({"user_withheld":{"id":4}})", StreamKind::kUserWithheld},
      {R"({"disconnect":{"code":4}})", StreamKind::kStreamDisconnect},
      {R"({"warning":{"code":"FALLING_BEHIND"}})", StreamKind::kStallWarning},
      {R"({"friends":[1,2]})", StreamKind::kFriendsList},
      {R"({"event":"follow","source":{}})", StreamKind::kEvent},
      {R"({"created_at":"x"})", StreamKind::kOther},
      {R"({})", StreamKind::kOther},
      {" \t\r\n{\"limit\":{}}\n", StreamKind::kStreamLimit},
      // The rule order decides, not the order in the record.
      {R"({"direct_message":{"id":1},"retweet_count":1})", StreamKind::kTweet},
      {R"({"direct_message":null,"retweet_count":1})", StreamKind::kTweet},
      {R"({"event":"x","warning":7,"delete":{"id":5}})", StreamKind::kStatusDeletion},
      {R"({"friends":[],"warning":7,"disconnect":8})", StreamKind::kStreamDisconnect},
      // Names match exactly, after their escapes, and only at the top level.
      {R"({"Direct_Message":{"id":1}})", StreamKind::kOther},
      {R"({"retweet_count ":1})", StreamKind::kOther},
      {R"({"user":{"retweet_count":1}})", StreamKind::kOther},
      {R"({"\u0065vent":"follow"})", StreamKind::kEvent},
      // Members of unexpected types still decide the kind.
      {R"({"retweet_count":"many"})", StreamKind::kTweet},
      {R"({"delete":null})", StreamKind::kStatusDeletion},
      {R"({"limit":"text"})", StreamKind::kStreamLimit},
      {R"({"warning":[1,{"a":2}]})", StreamKind::kStallWarning},
      // A repeated name counts with its last value.
      {R"({"direct_message":null,"direct_message":{"id":1}})", StreamKind::kDirectMessage},
  };
  for (const auto& c : cases) {
    StreamMessage message = classifyRecord(c.record);
    EXPECT_EQ(message.kind, c.kind) << c.record;
    EXPECT_EQ(message.failure, "") << c.record;
    EXPECT_TRUE(carriesNoText(message)) << c.record;
  }
}

TEST(ClassifyRecord, DecodesTheTextsOfADirectMessageByTheSettingsKeyRules) {
  static const struct {
    std::string content;
    DirectMessage expected;
  } cases[] = {
      {R"({"sender_screen_name":"alice","text":"hi","created_at":"Mon","id":7})",
       {"alice", "hi", "Mon"}},
      // Keys that differ only in letter case count, in document order, the
      // last one winning.
      {R"({"Sender_Screen_Name":"bob","TEXT":"loud","Created_At":"Tue"})", {"bob", "loud", "Tue"}},
      {R"({"text":"first","Text":"second"})", {"", "second", ""}},
      {R"({"TEXT":"first","text":"second"})", {"", "second", ""}},
      // Null leaves a text as it was; any other value that is no string
      // empties it.
      {R"({"text":"kept","Text":null})", {"", "kept", ""}},
      {R"({"text":"gone","Text":7})", {"", "", ""}},
      {R"({"text":"gone","Text":{"text":"inner"}})", {"", "", ""}},
      // Only the direct message's own members count.
      {R"({"sender":{"screen_name":"x","text":"no"},"recipient":{"created_at":"no"}})",
       {"", "", ""}},
      {R"({"text":"caf\u00e9 \"q\" \ud83d\ude00\n"})",
       {"", "caf\xC3\xA9 \"q\" \xF0\x9F\x98\x80\n", ""}},
      {R"({"text":"a\u0000b"})", {"", std::string("a\0b", 3), ""}},
  };
  for (const auto& c : cases) {
    std::string record = R"({"id":1,"direct_message":)" + c.content + "}";
    StreamMessage message = classifyRecord(record);
    ASSERT_EQ(message.kind, StreamKind::kDirectMessage) << record << ": " << message.failure;
    EXPECT_EQ(message.directMessage.senderScreenName, c.expected.senderScreenName) << record;
    EXPECT_EQ(message.directMessage.text, c.expected.text) << record;
    EXPECT_EQ(message.directMessage.createdAt, c.expected.createdAt) << record;
  }
}

TEST(ClassifyRecordInto, LeavesNothingOfTheMessageBefore) {
  // One message reused along a stream, as the hand-over does: each record
  // must come out as if classified into a fresh message.
  const std::string longText(100 * 1024, 'x');
  static const std::string kRecords[] = {
      R"({"direct_message":{"sender_screen_name":"ann","text":"one","created_at":"t1"}})",
      R"({"direct_message":{"text":"two"}})",
      R"({"retweet_count":1,"text":"a tweet"})",
      R"({"direct_message":{"sender_screen_name":"bob","text":"three"}})",
      "not json",
      R"({"direct_message":{"text":")" + longText + R"("}})",
      R"({"direct_message":"not an object"})",
      "{\"direct_message\":{\"text\":\"bad \xff\"}}",
      R"({"other":1})",
  };
  StreamMessage reused;
  for (const std::string& record : kRecords) {
    classifyRecordInto(record, reused);
    StreamMessage fresh = classifyRecord(record);
    EXPECT_EQ(reused.kind, fresh.kind) << record.substr(0, 80);
    EXPECT_EQ(reused.failure, fresh.failure) << record.substr(0, 80);
    EXPECT_EQ(reused.directMessage.senderScreenName, fresh.directMessage.senderScreenName);
    EXPECT_EQ(reused.directMessage.text, fresh.directMessage.text) << record.substr(0, 80);
    EXPECT_EQ(reused.directMessage.createdAt, fresh.directMessage.createdAt);
  }
  // The long text's buffer was not kept for the messages after it.
  EXPECT_LT(reused.directMessage.text.capacity(), longText.size());
}

TEST(ClassifyRecord, ReportsRecordsThatAreNotJsonObjectsAsFailures) {
  static const std::string cases[] = {
      "",
      "not json",
      R"({"direct_message":{"id":1)",
      R"({"a":1}{"b":2})",
      R"({"a":1,})",
      R"({"a":tru})",
      "{\"text\":\"tab\there\"}",
      "[1,2]",
      "42",
      R"("text")",
      "null",
      R"({"direct_message":null})",
      R"({"direct_message":[{"id":1}]})",
      R"({"direct_message":"hello"})",
      R"({"direct_message":7,"delete":{}})",
      R"({"direct_message":{"text":"a"},"direct_message":null})",
      std::string(R"({"direct_message":{"text":"hi"}})") + '\0',
      std::string("{\"text\":\"a\0b\"}", 15),
      "[\"\xFF\"]",
  };
  for (const std::string& record : cases) {
    StreamMessage message = classifyRecord(record);
    EXPECT_EQ(message.kind, StreamKind::kFailure) << record;
    EXPECT_NE(message.failure, "") << record;
    EXPECT_TRUE(carriesNoText(message)) << record;
  }
}

TEST(ClassifyRecord, KeepsALongRecordOutOfItsFailure) {
  std::string record = "{\"text\":\"" + std::string(5000, 'q') + "\"";
  StreamMessage message = classifyRecord(record);
  ASSERT_EQ(message.kind, StreamKind::kFailure);
  EXPECT_EQ(message.failure.find("qqqq"), std::string::npos) << message.failure;
}

TEST(ClassifyRecord, DeliversTextWithBadBytesAndLoneSurrogatesRepaired) {
  static const struct {
    std::string record;
    std::string text;
  } cases[] = {
      {"{\"direct_message\":{\"text\":\"a\xFF"
       "b\\udc00c\"}}",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c"},
      {R"({"direct_message":{"text":"end\ud83d"}})", "end\xEF\xBF\xBD"},
      {R"({"direct_message":{"text":"\ud83d\ude00 ok"}})", "\xF0\x9F\x98\x80 ok"},
      {"{\"direct_message\":{\"text\":\"cut \xE2\x82\"}}", "cut \xEF\xBF\xBD"},
      // Bad text elsewhere in the record is repaired too, not refused.
      {"{\"direct_message\":{\"text\":\"fine\",\"n\\u00e4me\":\"\xC0\"},\"x\":\"\\ude00\"}",
       "fine"},
  };
  for (const auto& c : cases) {
    StreamMessage message = classifyRecord(c.record);
    ASSERT_EQ(message.kind, StreamKind::kDirectMessage) << c.record << ": " << message.failure;
    EXPECT_EQ(message.directMessage.text, c.text) << c.record;
  }
}

// JSON that the fast parser refuses beyond bad text: integers past 64 bits
// and nesting deeper than it goes. The repairing parser reads them.
TEST(ClassifyRecord, ReadsValidRecordsTheFastParserRefuses) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  static const std::string cases[] = {
      R"({"direct_message":{"id":123456789012345678901234567890,"text":"big"}})",
      R"({"direct_message":{"text":"big","Text":null,"x":)" + deep + "}}",
  };
  for (const std::string& record : cases) {
    StreamMessage message = classifyRecord(record);
    ASSERT_EQ(message.kind, StreamKind::kDirectMessage) << record << ": " << message.failure;
    EXPECT_EQ(message.directMessage.text, "big") << record;
  }
  EXPECT_EQ(classifyRecord(R"({"limit":)" + deep + "}").kind, StreamKind::kStreamLimit);
}

// The longest record the framer hands over, then a short one on the same
// (now shrunk) parser.
TEST(ClassifyRecord, ReadsARecordExactlyAtTheFramersLimit) {
  const std::string head = R"({"direct_message":{"sender_screen_name":"eve","text":")";
  const std::string tail = "\"}}";
  const size_t longest = RecordFramer::kMaxRecordWithCrLf - 2;
  const std::string text(longest - head.size() - tail.size(), 'w');

  std::vector<std::string> records;
  RecordFramer framer;
  FrameResult result = framer.feed(head + text + tail + "\r\n", [&](std::string_view record) {
    records.emplace_back(record);
    return true;
  });
  ASSERT_EQ(result, FrameResult::kMore);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].size(), longest);

  StreamMessage message = classifyRecord(records[0]);
  ASSERT_EQ(message.kind, StreamKind::kDirectMessage) << message.failure;
  EXPECT_EQ(message.directMessage.text, text);
  EXPECT_EQ(message.directMessage.senderScreenName, "eve");
  EXPECT_EQ(classifyRecord(R"({"direct_message":{"text":"next"}})").directMessage.text, "next");
}

// Run under -DWRENRELAY_SANITIZE=address,undefined too: nothing on the way
// may recurse once per nesting level.
TEST(ClassifyRecord, SurvivesDeeplyNestedRecords) {
  constexpr size_t kDepth = 100000;
  const std::string open(kDepth, '['), close(kDepth, ']');

  EXPECT_EQ(classifyRecord(open).kind, StreamKind::kFailure);
  EXPECT_EQ(classifyRecord(open + close).kind, StreamKind::kFailure);

  StreamMessage other = classifyRecord("{\"a\":" + open + close + "}");
  EXPECT_EQ(other.kind, StreamKind::kOther);

  StreamMessage direct = classifyRecord("{\"direct_message\":{\"a\":" + open + close + "}}");
  EXPECT_EQ(direct.kind, StreamKind::kDirectMessage);

  std::string objects;
  for (size_t i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kDepth, '}');
  EXPECT_EQ(classifyRecord(objects).kind, StreamKind::kOther);
}

}  // namespace
