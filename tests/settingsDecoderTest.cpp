/*
 * Runs the settings decoder and the settings file reader through their rules with small JSON texts
 * and temporary files. Decoding goes from a text to strings named by key, and is all or nothing
 * with regard to syntax: one error anywhere leaves the strings untouched. A wrongly typed value,
 * by contrast, affects its own field only. The reader tests capture standard output, because a
 * successful read must print nothing and a failed one exactly one error line.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "matrix.h"
#include "outputCapture.h"
#include "platform/settingsDecoder.h"
#include "platform/settingsFile.h"

namespace {

// Binds the four JSON keys to the members of a new config. The pointers refer to the local object,
// which is returned only after decoding is done.
MatrixConfig decode(std::string_view content) {
  MatrixConfig config;
  decodeTextFields(content, {{"room_id", &config.RoomId},
                             {"user", &config.User},
                             {"password", &config.Password},
                             {"server", &config.Server}});
  return config;
}

TEST(SettingsDecoder, FollowsTheReadingRules) {
  static const struct {
    const char* content;
    MatrixConfig expected;  // RoomId, User, Password, Server
  } cases[] = {
      {R"({"server":"https://m.org","user":"bot","password":"pw","room_id":"!r:m.org"})",
       {"!r:m.org", "bot", "pw", "https://m.org"}},
      {R"({"room_id":"!r","server":"s","extra":{"user":"nested"}})", {"!r", "", "", "s"}},
      // Not an object, not well-formed, or empty: nothing at all is set.
      {"", {}},
      {"   ", {}},
      {R"({"server":"s","user":)", {}},
      {R"({"server":"s"} trailing)", {}},
      {R"([{"server":"s"}])", {}},
      {R"("server")", {}},
      {"null", {}},
      {"\x89PNG\r\n\x1a\n\0\0", {}},
      // Keys: exact or ignoring case; the last matching member wins.
      {R"({"SERVER":"upper"})", {"", "", "", "upper"}},
      {R"({"Room_Id":"!mixed"})", {"!mixed", "", "", ""}},
      {R"({"server":"first","server":"second"})", {"", "", "", "second"}},
      {R"({"server":"exact","SERVER":"upper"})", {"", "", "", "upper"}},
      {R"({"SERVER":"upper","server":"exact"})", {"", "", "", "exact"}},
      {R"({"servers":"s","serve":"s","room id":"r"})", {}},
      // Values: null changes nothing, other non-strings empty the field only.
      {R"({"server":"s","server":null})", {"", "", "", "s"}},
      {R"({"server":5,"user":"u"})", {"", "u", "", ""}},
      {R"({"server":"s","server":{"a":1},"password":[1],"user":true})", {}},
      {R"({"password":" p\"\\\n\u00e9 "})", {"", "", " p\"\\\n\xc3\xa9 ", ""}},
  };
  // Members take effect in document order. With server "s" followed by null the field stays "s";
  // with "s" followed by an object it ends up empty, since a non-string clears what was set
  // before.
  for (const auto& c : cases) {
    MatrixConfig got = decode(c.content);
    EXPECT_EQ(got.RoomId, c.expected.RoomId) << c.content;
    EXPECT_EQ(got.User, c.expected.User) << c.content;
    EXPECT_EQ(got.Password, c.expected.Password) << c.content;
    EXPECT_EQ(got.Server, c.expected.Server) << c.content;
  }
}

TEST(SettingsDecoder, SetsNothingWhenTheDocumentBreaksAfterValidMembers) {
  // The non-empty start value would show both a premature store of "new" and a field that was
  // cleared on failure.
  MatrixConfig config{"keep", "keep", "keep", "keep"};
  decodeTextFields(R"({"server":"new","user":"new"} ])", {{"server", &config.Server}});
  EXPECT_EQ(config.Server, "keep");
}

TEST(SettingsDecoder, ANulByteMakesTheDocumentMalformed) {
  using namespace std::string_view_literals;
  // A view with its full length is needed to get the NUL to the decoder. The first text has it
  // after a complete object, the second inside a string, and both count as malformed.
  EXPECT_EQ(decode("{\"server\":\"s\"}\0trailing"sv).Server, "");
  EXPECT_EQ(decode("{\"server\":\"s\0\"}"sv).Server, "");
}

TEST(SettingsDecoder, SurvivesDeepNestingAndLargeDocuments) {
  // Nesting this deep must not exhaust the stack, even though the value belongs to a key nobody
  // asked for.
  std::string deep =
      R"({"server":"s","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_EQ(decode(deep).Server, "s");
  // Puts server behind 8 MiB of user text, so a decoder that cut long input short would lose it.
  std::string large = R"({"user":")" + std::string(8 << 20, 'u') + R"(","server":"s"})";
  MatrixConfig config = decode(large);
  EXPECT_EQ(config.User.size(), 8u << 20);
  EXPECT_EQ(config.Server, "s");
}

TEST(SettingsDecoder, ParsedObjectsFollowTheSameKeyRules) {
  std::string sender, text;
  // Already parsed input follows the rules for text: Sender_Screen_Name matches in spite of its
  // capitals, and 7 empties text.
  decodeParsedTextFields(nlohmann::ordered_json::parse(R"({"Sender_Screen_Name":"a","text":7})"),
                         {{"sender_screen_name", &sender}, {"text", &text}});
  EXPECT_EQ(sender, "a");
  EXPECT_EQ(text, "");
  decodeParsedTextFields(nlohmann::ordered_json::parse(R"(["text"])"), {{"text", &text}});
  EXPECT_EQ(text, "");
}

class SettingsFileInTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The array is on the stack because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/wrenrelay-settings-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    path_ = dir_ + "/matrixConfig.json";
  }
  void TearDown() override {
    // Removes the file or directory a test left at path_ before the directory around it, which
    // must be empty to be removed.
    std::remove(path_.c_str());
    ::rmdir(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(SettingsFileInTempDir, ReadsTheWholeFileSilently) {
  std::ofstream(path_) << R"({"server":"s"})";
  OutputCapture out(STDOUT_FILENO);
  EXPECT_EQ(readSettingsFile(path_), R"({"server":"s"})");
  EXPECT_EQ(out.text(), "");
}

TEST_F(SettingsFileInTempDir, ReportsAnUnreadableFileInOneLine) {
  {
    // The capture lives in this block only, so the directory case below starts with a fresh one.
    OutputCapture out(STDOUT_FILENO);
    EXPECT_EQ(readSettingsFile(path_), "");
    EXPECT_EQ(out.text(), "error: open " + path_ + ": No such file or directory\n");
  }
  ::mkdir(path_.c_str(), 0700);
  OutputCapture out(STDOUT_FILENO);
  EXPECT_EQ(readSettingsFile(path_), "");
  // The message names the step that failed: a missing file is reported for open, a directory for
  // read.
  EXPECT_EQ(out.text(), "error: read " + path_ + ": Is a directory\n");
}

}  // namespace
