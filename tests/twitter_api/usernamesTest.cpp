// The usernames of includes.users: the x_chat listings show only names in X's
// alphabet, the last entry of an ID winning; dm_events shows any string, the
// first entry winning.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/jsonText.h"
#include "twitter_api/usernames.h"

namespace {

using Usernames = std::map<std::string, std::string>;

// Each row is read under both rules, so one input shows where they part. A numeric ID such as 2
// becomes the key "2", while an empty, negative or missing ID gives no entry under either rule.
TEST(IncludedUsernames, EachRuleTakesItsEntries) {
  static const struct {
    const char* users;  // the value of includes.users
    // A missing or non-string name is kept as "" and still holds its place: "" followed by "b" for
    // ID 9 stays "".
    Usernames firstAsGiven;
    // A later name that fails the check does not erase an earlier good one: "a" then "b c" leaves
    // "a". The number 42 is read as the text "42" and passes.
    Usernames lastChecked;
  } cases[] = {
      {R"([{"id":"1","username":"alice"}])", {{"1", "alice"}}, {{"1", "alice"}}},
      {R"([{"id":2,"username":"bob"}])", {{"2", "bob"}}, {{"2", "bob"}}},
      {R"([{"id":"3","username":"no spaces"}])", {{"3", "no spaces"}}, {}},
      {R"([{"id":"4","username":"sixteen_letters_"}])", {{"4", "sixteen_letters_"}}, {}},
      {R"([{"id":"5","username":"fake\nline"}])", {{"5", "fake\nline"}}, {}},
      {R"([{"id":"6","username":""}])", {{"6", ""}}, {}},
      {R"([{"id":"7","username":42}])", {{"7", ""}}, {{"7", "42"}}},
      {R"([{"id":"8"}])", {{"8", ""}}, {}},
      {R"([{"id":"9","username":"a"},{"id":"9","username":"b"}])", {{"9", "a"}}, {{"9", "b"}}},
      {R"([{"id":"9","username":""},{"id":"9","username":"b"}])", {{"9", ""}}, {{"9", "b"}}},
      {R"([{"id":"9","username":"a"},{"id":"9","username":"b c"}])", {{"9", "a"}}, {{"9", "a"}}},
      {R"([{"username":"noid"},{"id":"","username":"empty"},{"id":-1,"username":"neg"}])", {}, {}},
      {R"(["1",["2"],null])", {}, {}},
      {R"({"id":"1","username":"alice"})", {}, {}},
  };
  for (const auto& c : cases) {
    nlohmann::ordered_json answer =
        parseJsonText(std::string(R"({"includes":{"users":)") + c.users + "}}");
    // Several rows expect empty maps, so a row whose JSON does not parse has to stop here rather
    // than pass as one of them.
    ASSERT_TRUE(answer.is_object()) << c.users;
    EXPECT_EQ(includedUsernames(answer, UsernameRule::kFirstAsGiven), c.firstAsGiven) << c.users;
    EXPECT_EQ(includedUsernames(answer, UsernameRule::kLastChecked), c.lastChecked) << c.users;
  }
}

// The shapes break off at different depths: no includes, includes as an array, users as an object,
// and a top level that is no object. Each gives an empty map.
TEST(IncludedUsernames, AnAnswerWithoutTheExpansionHasNone) {
  for (const char* json : {R"({})", R"({"includes":[]})", R"({"includes":{"users":{}}})",
                           R"({"includes":{}})", R"([])"}) {
    nlohmann::ordered_json answer = parseJsonText(json);
    EXPECT_TRUE(includedUsernames(answer, UsernameRule::kFirstAsGiven).empty()) << json;
    EXPECT_TRUE(includedUsernames(answer, UsernameRule::kLastChecked).empty()) << json;
  }
}

}  // namespace
