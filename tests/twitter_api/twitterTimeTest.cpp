#include <gtest/gtest.h>

#include "twitter_api/twitterTime.h"

namespace {

TEST(ClassicTwitterTime, ConvertsIso8601ToTheV1Form) {
  static const struct {
    const char* iso;
    const char* classic;
  } cases[] = {
      // The example of X's direct-message lookup documentation.
      {"2022-10-19T20:58:00.000Z", "Wed Oct 19 20:58:00 +0000 2022"},
      {"2012-01-02T10:00:00.000Z", "Mon Jan 02 10:00:00 +0000 2012"},
      {"2026-12-21T09:00:00Z", "Mon Dec 21 09:00:00 +0000 2026"},
      {"2024-02-29T23:59:59.999Z", "Thu Feb 29 23:59:59 +0000 2024"},
      {"2000-02-29T00:00:00.5Z", "Tue Feb 29 00:00:00 +0000 2000"},
      {"1970-01-01T00:00:00.000Z", "Thu Jan 01 00:00:00 +0000 1970"},
      // An offset is taken back to UTC, across the day, month and year.
      {"2023-01-01T01:30:00+02:00", "Sat Dec 31 23:30:00 +0000 2022"},
      {"2023-02-28T22:00:00-0300", "Wed Mar 01 01:00:00 +0000 2023"},
      {"2023-06-15t08:07:06.123456z", "Thu Jun 15 08:07:06 +0000 2023"},
  };
  for (const auto& c : cases) EXPECT_EQ(classicTwitterTime(c.iso), c.classic) << c.iso;
}

TEST(ClassicTwitterTime, LeavesWhatIsNoSuchTimeAsItCame) {
  static const char* const cases[] = {
      "",
      "Wed Oct 19 20:58:00 +0000 2022",
      "2022-10-19T20:58:00.000",       // no offset
      "2022-10-19 20:58:00Z",          // no "T"
      "2023-02-29T00:00:00Z",          // not a leap year
      "2022-13-01T00:00:00Z",          // no 13th month
      "2022-10-19T24:00:00Z",          // no hour 24
      "2022-10-19T20:58:60Z",          // leap seconds are not written by X
      "2022-10-19T20:58:00.Z",         // a dot without digits
      "2022-10-19T20:58:00.000Zjunk",  // something after the time
  };
  for (const char* text : cases) EXPECT_EQ(classicTwitterTime(text), text) << text;
}

}  // namespace
