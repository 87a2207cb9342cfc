#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "matrix.h"
#include "platform/jsonText.h"

namespace {

// Text that stresses escaping: a quotation mark, a reverse solidus, a line
// feed, a tab, other control characters and a non-ASCII letter.
const std::string kAwkward = "say \"hi\" \\ now\nnext\tline \x01\x1f end \xc3\xa9";

TEST(RequestBody, HasTheFixedFiveLineLayout) {
  EXPECT_EQ(loginRequestBody({"", "bot", "pw", ""}),
            "{\n\t\t\"type\":\"m.login.password\",\n\t\t\"user\":\"bot\",\n"
            "\t\t\"password\":\"pw\"\n\t}");
  std::string body = loginRequestBody({"", kAwkward, kAwkward, ""});
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 4) << body;
  EXPECT_EQ(body.substr(body.size() - 3), "\n\t}");
}

TEST(RequestBody, EventBodyDecodesBackToTheEventText) {
  std::string text = forwardedEventText("alice", kAwkward, "Mon Dec 21 09:00:00 +0000 2026");
  EXPECT_EQ(text, "[NEW DM] - at Mon Dec 21 09:00:00 +0000 2026\n@alice: " + kAwkward);
  std::string body = forwardedEventBody(text);
  EXPECT_EQ(body.rfind("{\n\t\t\"body\":\"[NEW DM] - at Mon", 0), 0u) << body;
  EXPECT_NE(body.find("\",\n\t\t\"msgtype\":\"m.text\"\n\t}"), std::string::npos) << body;
  auto decoded = nlohmann::json::parse(body);
  EXPECT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded["body"], text);
  EXPECT_EQ(decoded["msgtype"], "m.text");
}

TEST(RequestBody, EveryValueIsEscapedAsTheJsonLibraryEscapesIt) {
  // Around the edges of the text that needs no escape at all.
  static const char* const kValues[] = {
      "",         "plain text / with a solidus",
      " ~",       "\x1f",
      "\x7f",     "a\"b",
      "a\\b",     "line\nfeed",
      "\xc3\xa9", "\xff",
      "m.text",
  };
  for (const char* value : kValues) {
    std::string expected =
        "{\n\t\t\"key\":" +
        nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
        "\n\t}";
    EXPECT_EQ(requestBody({{"key", value}}), expected) << value;
  }
}

TEST(RequestBody, EmptyCreationTimeStillLeadsTheText) {
  EXPECT_EQ(forwardedEventText("bob", "hi", ""), "[NEW DM] - at \n@bob: hi");
}

TEST(RequestBody, InvalidUtf8BecomesReplacementCharacters) {
  static const struct {
    const char* value;
    const char* decoded;
  } cases[] = {
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xc3", "\xef\xbf\xbd"},
      {"x\xed\xa0\x80y", "x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdy"},
      {"ok \xe2\x98\x83", "ok \xe2\x98\x83"},
  };
  for (const auto& c : cases) {
    std::string body = loginRequestBody({"", c.value, "", ""});
    auto decoded = nlohmann::json::parse(body, nullptr, false);
    ASSERT_FALSE(decoded.is_discarded()) << c.value;
    EXPECT_EQ(decoded["user"], c.decoded) << c.value;
  }
}

TEST(RepairJsonText, ReplacesOnlyWhatTheParserWouldRefuse) {
  static const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({"text":"plain \u00e9 \ud83d\ude00"})", R"({"text":"plain \u00e9 \ud83d\ude00"})"},
      {"{\"text\":\"a\xff"
       "b\"}",
       "{\"text\":\"a\xef\xbf\xbd"
       "b\"}"},
      {R"({"text":"lone \ud83d end"})", R"({"text":"lone \ufffd end"})"},
      {R"({"text":"low \udc00"})", R"({"text":"low \ufffd"})"},
      {R"({"text":"two highs \ud83d\ud83d\ude00"})", R"({"text":"two highs \ufffd\ud83d\ude00"})"},
      {R"({"text":"escaped \\ud83d"})", R"({"text":"escaped \\ud83d"})"},
      {"{\"t\":\"\xe2\x98\"}", "{\"t\":\"\xef\xbf\xbd\"}"},
      // A bad byte right after a backslash is replaced too (found by fuzzing).
      {"{\"t\":\"\\\xff\"}", "{\"t\":\"\\\xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repairJsonText(c.input), c.expected) << c.input;
  }
}

TEST(RepairJsonText, LetsARecordWithBadTextParse) {
  auto value = parseRepairingJson("{\"text\":\"bad \xc0 and \\udfff\"}");
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value["text"], "bad \xef\xbf\xbd and \xef\xbf\xbd");
  EXPECT_TRUE(parseRepairingJson("{\"text\":").is_discarded());
  using namespace std::string_view_literals;
  EXPECT_TRUE(parseRepairingJson("{\"text\":\"a\"}\0{"sv).is_discarded());
}

TEST(WholeNumberOf, TakesAnUnsignedNumberOrItsDigitsInAShortString) {
  static const struct {
    const char* json;
    std::optional<std::uint64_t> number;
  } cases[] = {
      {"60", 60},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {R"("60")", 60},
      {R"("0060")", 60},
      {R"("999999999")", 999999999},
      {R"("1000000000")", std::nullopt},  // longer than the 9 digits allowed here
      {R"("")", std::nullopt},
      {R"("6 ")", std::nullopt},
      {R"("-6")", std::nullopt},
      {"-6", std::nullopt},
      {"6.0", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[6]", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wholeNumberOf(parseJsonText(c.json), 9), c.number) << c.json;
  }
}

}  // namespace

TEST(MemberReaders, EachTakesOnlyItsKindOfMember) {
  static const struct {
    const char* json;  // the member "m" of an object, or another value
    const char* string;
    const char* text;
    bool isTrue;
    std::optional<std::int64_t> integer;
    bool isObject, isArray;
  } cases[] = {
      {R"({"m":"12"})", "12", "12", false, std::nullopt, false, false},
      {R"({"m":""})", "", "", false, std::nullopt, false, false},
      {R"({"m":12})", "", "12", false, 12, false, false},
      {R"({"m":18446744073709551615})", "", "18446744073709551615", false, -1, false, false},
      {R"({"m":-3})", "", "", false, -3, false, false},
      {R"({"m":1.5})", "", "", false, std::nullopt, false, false},
      {R"({"m":true})", "", "", true, std::nullopt, false, false},
      {R"({"m":false})", "", "", false, std::nullopt, false, false},
      {R"({"m":null})", "", "", false, std::nullopt, false, false},
      {R"({"m":{}})", "", "", false, std::nullopt, true, false},
      {R"({"m":[]})", "", "", false, std::nullopt, false, true},
      {R"({"M":"12"})", "", "", false, std::nullopt, false, false},
      {R"(["m","12"])", "", "", false, std::nullopt, false, false},
      {R"("m")", "", "", false, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    nlohmann::ordered_json value = parseJsonText(c.json);
    EXPECT_EQ(stringMember(value, "m"), c.string) << c.json;
    EXPECT_EQ(textMember(value, "m"), c.text) << c.json;
    EXPECT_EQ(trueMember(value, "m"), c.isTrue) << c.json;
    EXPECT_EQ(integerMember(value, "m"), c.integer) << c.json;
    EXPECT_EQ(objectMember(value, "m") != nullptr, c.isObject) << c.json;
    EXPECT_EQ(arrayMember(value, "m") != nullptr, c.isArray) << c.json;
  }
}
