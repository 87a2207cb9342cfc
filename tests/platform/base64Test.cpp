#include <gtest/gtest.h>

#include "platform/base64.h"

namespace {

TEST(Base64, EncodesAndDecodesTheKnownAnswers) {
  // RFC 4648 section 10.
  static const struct {
    std::string_view bytes;
    const char* encoded;
  } cases[] = {{"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string_view("\0\xfb\xff", 3), "APv/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.encoded) << c.encoded;
    EXPECT_EQ(base64Decode(c.encoded), std::string(c.bytes)) << c.encoded;
    EXPECT_TRUE(isBase64(c.encoded)) << c.encoded;
  }
  EXPECT_EQ(base64Encode(""), "");
}

TEST(Base64, TheUnpaddedFormsDropThePaddingAndTheUrlSafeOneSwapsTwoLetters) {
  // RFC 4648 sections 5 and 10; "\xfb\xff" holds both letters that differ.
  static const struct {
    std::string_view bytes;
    const char* unpadded;
    const char* url;
  } cases[] = {{"", "", ""},
               {"f", "Zg", "Zg"},
               {"fo", "Zm8", "Zm8"},
               {"foo", "Zm9v", "Zm9v"},
               {"foob", "Zm9vYg", "Zm9vYg"},
               {std::string_view("\xfb\xff", 2), "+/8", "-_8"},
               {std::string_view("\0\xfb\xff", 3), "APv/", "APv_"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Unpadded(c.bytes), c.unpadded) << c.unpadded;
    EXPECT_EQ(base64Url(c.bytes), c.url) << c.url;
  }
}

TEST(Base64, RefusesWhatOpenSslAloneWouldForgive) {
  for (const char* text : {"", "Zg", "Zg=", "Zm9", "Zg==\n", " Zm9v", "Zm9v ", "Zm 9", "Zg=A",
                           "Z=g=", "====", "Zm9v====", "Zm-v", "Zm_v", "Zh==", "Zm9="}) {
    EXPECT_EQ(base64Decode(text), std::nullopt) << text;
    EXPECT_FALSE(isBase64(text)) << text;
  }
  EXPECT_FALSE(isBase64(std::string_view("Zm9v\0\0\0\0", 8)));
}

}  // namespace

TEST(LowerHex, WritesTwoLowerCaseDigitsPerByte) {
  static const struct {
    std::string_view bytes;
    const char* hex;
  } cases[] = {
      {std::string_view("", 0), ""},
      {std::string_view("\x00", 1), "00"},
      {"\x01\xab\xff", "01abff"},
      {"\x7f\x80 Z", "7f80205a"},
  };
  for (const auto& c : cases) EXPECT_EQ(lowerHex(c.bytes), c.hex) << c.hex;
}
