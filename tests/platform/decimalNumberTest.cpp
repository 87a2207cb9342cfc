#include <gtest/gtest.h>

#include "platform/decimalNumber.h"

namespace {

TEST(DecimalNumber, ReadsDigitsAndTheirSixtyFourBitNumber) {
  static const struct {
    const char* text;
    bool digits;                          // isDigits, any length
    bool idDigits;                        // isDigits, at most kUint64Digits
    std::optional<std::uint64_t> number;  // decimalUint64
  } cases[] = {
      {"0", true, true, 0},
      {"007", true, true, 7},
      {"1582838535082020868", true, true, 1582838535082020868ULL},
      {"18446744073709551615", true, true, 18446744073709551615ULL},
      {"18446744073709551616", true, true, std::nullopt},  // beyond 64 bits
      {"99999999999999999999", true, true, std::nullopt},
      {"000000000000000000001", true, false, 1},  // 21 digits, the number small
      {"", false, false, std::nullopt},
      {"-1", false, false, std::nullopt},
      {"+1", false, false, std::nullopt},
      {"12a", false, false, std::nullopt},
      {" 12", false, false, std::nullopt},
      {"12 ", false, false, std::nullopt},
      {"1.5", false, false, std::nullopt},
      {"\xd9\xa1", false, false, std::nullopt},  // ARABIC-INDIC DIGIT ONE is no decimal digit here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isDigits(c.text), c.digits) << c.text;
    EXPECT_EQ(isDigits(c.text, kUint64Digits), c.idDigits) << c.text;
    EXPECT_EQ(decimalUint64(c.text), c.number) << c.text;
  }
  EXPECT_FALSE(isDigits(std::string_view("12\0", 3)));
  EXPECT_EQ(decimalUint64(std::string_view("12\0", 3)), std::nullopt);
}

TEST(DecimalNumber, ComparesDigitsAsNumbersNotAsText) {
  static const struct {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      // As text "999" sorts after "1000".
      {"999", "1000", true},
      {"1000", "999", false},
      {"9999999999999999999", "10000000000000000000", true},
      // Beyond 64 bits as well.
      {"123456789012345678901234", "123456789012345678901235", true},
      {"0007", "8", true},
      {"8", "0007", false},
      {"7", "0007", false},
      {"0", "000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decimalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
  EXPECT_LT(*decimalUint64("999"), *decimalUint64("1000"));
}

}  // namespace
