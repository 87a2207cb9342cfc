// The reading of 2/users/me, shared by both API v2 intakes and wrenrelay-keys.
#include <gtest/gtest.h>

#include "twitter_api/accountRequest.h"

namespace {

TEST(AccountRecordOf, TakesTheTextMembersOfData) {
  static const struct {
    const char* body;
    AccountRecord record;
  } cases[] = {
      {R"({"data":{"id":"42","name":"Ann","username":"ann","location":"Oslo",)"
       R"("created_at":"2020-01-02T03:04:05.000Z"}})",
       {"42", "Ann", "ann", "Oslo", "2020-01-02T03:04:05.000Z"}},
      // Keys match ignoring case; a number is no text; null leaves a field.
      {R"({"data":{"ID":"7","username":12,"name":null}})", {"7", "", "", "", ""}},
      {R"({"data":{"name":"Ann"}})", {"", "Ann", "", "", ""}},
      {R"({"data":"42"})", {}},
      {R"({"id":"42"})", {}},
      {R"([{"data":{"id":"42"}}])", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    AccountRecord record = accountRecordOf(c.body);
    EXPECT_EQ(record.id, c.record.id) << c.body;
    EXPECT_EQ(record.name, c.record.name) << c.body;
    EXPECT_EQ(record.username, c.record.username) << c.body;
    EXPECT_EQ(record.location, c.record.location) << c.body;
    EXPECT_EQ(record.createdAt, c.record.createdAt) << c.body;
  }
}

}  // namespace
