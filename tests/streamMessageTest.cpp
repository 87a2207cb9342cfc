#include <gtest/gtest.h>

#include <string>

#include "twitter_api/streamMessage.h"

namespace {

using nlohmann::ordered_json;

TEST(ClassifyRecord, TakesTheKindFromTheFirstMemberNameInRuleOrder) {
  static const struct {
    std::string record;
    StreamKind kind;
    std::string content;  // JSON text
  } cases[] = {
      {R"({"retweet_count":0,"text":"hi"})", StreamKind::kTweet,
       R"({"retweet_count":0,"text":"hi"})"},
      {R"({"direct_message":{"id":1}})", StreamKind::kDirectMessage, R"({"id":1})"},
      {R"({"delete":{"status":{"id":1}}})", StreamKind::kStatusDeletion, R"({"status":{"id":1}})"},
      {R"({"scrub_geo":{"user_id":2}})", StreamKind::kLocationDeletion, R"({"user_id":2})"},
      {R"({"limit":{"track":5}})", StreamKind::kStreamLimit, R"({"track":5})"},
      {R"({"status_withheld":{"id":3}})", StreamKind::kStatusWithheld, R"({"id":3})"},
      {R"({"user_withheld":{"id":4}})", StreamKind::kUserWithheld, R"({"id":4})"},
      {R"({"disconnect":{"code":4}})", StreamKind::kStreamDisconnect, R"({"code":4})"},
      {R"({"warning":{"code":"FALLING_BEHIND"}})", StreamKind::kStallWarning,
       R"({"code":"FALLING_BEHIND"})"},
      {R"({"friends":[1,2]})", StreamKind::kFriendsList, R"({"friends":[1,2]})"},
      {R"({"event":"follow","source":{}})", StreamKind::kEvent,
       R"({"event":"follow","source":{}})"},
      {R"({"created_at":"x"})", StreamKind::kOther, R"({"created_at":"x"})"},
      {R"({})", StreamKind::kOther, R"({})"},
      // The rule order decides, not the order in the record.
      {R"({"direct_message":{"id":1},"retweet_count":1})", StreamKind::kTweet,
       R"({"direct_message":{"id":1},"retweet_count":1})"},
      {R"({"direct_message":null,"retweet_count":1})", StreamKind::kTweet,
       R"({"direct_message":null,"retweet_count":1})"},
      {R"({"event":"x","warning":7,"delete":{"id":5}})", StreamKind::kStatusDeletion,
       R"({"id":5})"},
      {R"({"friends":[],"warning":7,"disconnect":8})", StreamKind::kStreamDisconnect, "8"},
      // Names match exactly and only at the top level.
      {R"({"Direct_Message":{"id":1}})", StreamKind::kOther, R"({"Direct_Message":{"id":1}})"},
      {R"({"retweet_count ":1})", StreamKind::kOther, R"({"retweet_count ":1})"},
      {R"({"user":{"retweet_count":1}})", StreamKind::kOther, R"({"user":{"retweet_count":1}})"},
      // Members of unexpected types still decide the kind.
      {R"({"retweet_count":"many"})", StreamKind::kTweet, R"({"retweet_count":"many"})"},
      {R"({"delete":null})", StreamKind::kStatusDeletion, "null"},
      {R"({"limit":"text"})", StreamKind::kStreamLimit, R"("text")"},
      {R"({"warning":[1,{"a":2}]})", StreamKind::kStallWarning, R"([1,{"a":2}])"},
  };
  for (const auto& c : cases) {
    StreamMessage message = classifyRecord(c.record);
    EXPECT_EQ(message.kind, c.kind) << c.record;
    EXPECT_EQ(message.content, ordered_json::parse(c.content)) << c.record;
    EXPECT_EQ(message.failure, "") << c.record;
  }
}

TEST(ClassifyRecord, KeepsTheMemberOrderOfTheRecord) {
  StreamMessage message = classifyRecord(R"({"direct_message":{"z":1,"a":2,"m":3}})");
  ASSERT_EQ(message.kind, StreamKind::kDirectMessage);
  EXPECT_EQ(message.content.dump(), R"({"z":1,"a":2,"m":3})");
}

TEST(ClassifyRecord, ReportsRecordsThatAreNotJsonObjectsAsFailures) {
  static const std::string cases[] = {
      "",
      "not json",
      R"({"direct_message":{"id":1)",
      R"({"a":1}{"b":2})",
      "[1,2]",
      "42",
      R"("text")",
      "null",
      R"({"direct_message":null})",
      R"({"direct_message":[{"id":1}]})",
      R"({"direct_message":"hello"})",
      R"({"direct_message":7,"delete":{}})",
  };
  for (const std::string& record : cases) {
    StreamMessage message = classifyRecord(record);
    EXPECT_EQ(message.kind, StreamKind::kFailure) << record;
    EXPECT_NE(message.failure, "") << record;
    EXPECT_TRUE(message.content.is_null()) << record;
  }
}

TEST(ClassifyRecord, KeepsALongRecordOutOfItsFailure) {
  std::string record = "{\"text\":\"" + std::string(5000, 'q') + "\"";
  StreamMessage message = classifyRecord(record);
  ASSERT_EQ(message.kind, StreamKind::kFailure);
  EXPECT_EQ(message.failure.find("qqqq"), std::string::npos) << message.failure;
}

TEST(ClassifyRecord, DeliversTextWithBadBytesAndLoneSurrogatesRepaired) {
  const std::string replacement = "\xEF\xBF\xBD";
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
  };
  for (const auto& c : cases) {
    StreamMessage message = classifyRecord(c.record);
    ASSERT_EQ(message.kind, StreamKind::kDirectMessage) << c.record << ": " << message.failure;
    EXPECT_EQ(message.content.value("text", ""), c.text) << c.record;
  }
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
