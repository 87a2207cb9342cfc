#include <gtest/gtest.h>

#include "color.h"
#include "outputCapture.h"
#include "platform/console.h"

namespace {

TEST(Color, WritesSequenceTextLineFeedThenReset) {
  static const struct {
    void (*operation)(std::string_view);
    const char* name;
    const char* sequence;
  } cases[] = {
      {Color::Red, "Red", "\x1b[31;1m"},       {Color::Green, "Green", "\x1b[32;1m"},
      {Color::Yellow, "Yellow", "\x1b[33;1m"}, {Color::Purple, "Purple", "\x1b[35;1m"},
      {Color::Cyan, "Cyan", "\x1b[36;1m"},
  };
  for (const auto& c : cases) {
    OutputCapture out(STDOUT_FILENO);
    c.operation("some text");
    EXPECT_EQ(out.text(), std::string(c.sequence) + "some text\n\x1b[0m") << c.name;
  }
}

TEST(Color, EmptyTextIsAColouredEmptyLine) {
  OutputCapture out(STDOUT_FILENO);
  Color::Green("");
  EXPECT_EQ(out.text(), "\x1b[32;1m\n\x1b[0m");
}

TEST(Color, KeepsProgramOrderWithPlainTextAndPassesTextThrough) {
  OutputCapture out(STDOUT_FILENO);
  writeOut("matrix token: ");
  Color::Cyan("a\nb\x1b[1m");
  writeLine("after");
  EXPECT_EQ(out.text(), "matrix token: \x1b[36;1ma\nb\x1b[1m\n\x1b[0mafter\n");
}

}  // namespace
