#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "outputCapture.h"
#include "platform/logLine.h"

namespace {

class LogLineInUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) savedTz_ = tz;
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadTz_ = false;
  std::string savedTz_;
};

TEST_F(LogLineInUtc, PadsEveryFieldAndEndsWithALineFeed) {
  static const struct {
    std::time_t when;
    const char* expected;
  } cases[] = {
      {0, "1970/01/01 00:00:00 interrupt\n"},
      {1772600767, "2026/03/04 05:06:07 interrupt\n"},
      {1798761599, "2026/12/31 23:59:59 interrupt\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLogLine(c.when, "interrupt"), c.expected) << c.when;
  }
}

TEST_F(LogLineInUtc, UsesLocalTime) {
  setenv("TZ", "UTC-2", 1);  // Two hours east of UTC.
  tzset();
  EXPECT_EQ(formatLogLine(0, "x"), "1970/01/01 02:00:00 x\n");
}

TEST(LogLine, GoesToStandardErrorOnly) {
  OutputCapture err(STDERR_FILENO);
  OutputCapture out(STDOUT_FILENO);
  logLine("terminated");
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(std::regex_match(err.text(),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} terminated\n)")))
      << err.text();
}

TEST(ExitWith, LogsTheLineThenEndsWithStatusOne) {
  EXPECT_EXIT(exitWith("the relay cannot start"), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} the relay cannot start\n$");
}

}  // namespace
