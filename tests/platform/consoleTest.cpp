#include <gtest/gtest.h>

#include "platform/console.h"

namespace {

const std::string kFffd = "\xef\xbf\xbd";

TEST(ConsoleSafe, ReplacesEveryControlButLineFeedAndTab) {
  static const struct {
    std::string text;
    std::string echoed;
  } cases[] = {
      {"hello there", "hello there"},
      {"", ""},
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
      {"caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x90\xa6", "caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x90\xa6"},
      // Window title, screen clear, cursor moves, a line overwritten by CR.
      {"\x1b]0;owned\x07", kFffd + "]0;owned" + kFffd},
      {"\x1b[2J\x1b[1;1H", kFffd + "[2J" + kFffd + "[1;1H"},
      {"real\rfake", "real" + kFffd + "fake"},
      {std::string("\0\x01\x08\x0b\x0c\x1f", 6), kFffd + kFffd + kFffd + kFffd + kFffd + kFffd},
      {"\x7f", kFffd},
      {" ~", " ~"},
      // C1 controls as UTF-8 (U+0080, U+009B CSI, U+009F) and just outside.
      {"\xc2\x80\xc2\x9b"
       "31m\xc2\x9f",
       kFffd + kFffd + "31m" + kFffd},
      {"\xc2\xa0\xc2\x7f", "\xc2\xa0\xc2" + kFffd},
      // A bare 0x80-0x9F byte is an 8-bit C1 control to some terminals; other
      // invalid bytes are left as they are.
      {"a\x9b"
       "31mb",
       "a" + kFffd + "31mb"},
      {"\xe2\x9b", "\xe2" + kFffd},
      {"\xe2\x98\x83\x9b", "\xe2\x98\x83" + kFffd},
      {"\xff\xfe\xc0\xaf", "\xff\xfe\xc0\xaf"},
      {"\xed\xa0\x80", "\xed\xa0" + kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(consoleSafe(c.text), c.echoed) << testing::PrintToString(c.text);
  }
}

TEST(ConsoleSafe, LogTextLosesLineBreaksToo) {
  EXPECT_EQ(logSafe("one\ntwo\tthree\r\x1b[K"),
            "one" + kFffd + "two" + kFffd + "three" + kFffd + kFffd + "[K");
  EXPECT_EQ(logSafe("Could not authenticate you."), "Could not authenticate you.");
}

}  // namespace
