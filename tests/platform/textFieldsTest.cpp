/*
 * Pins down how JSON text becomes string fields and how settings files are read. The decoding
 * tests pass key names with pointers to strings and look at what was set; malformed content or a
 * top level that is no object must leave the strings alone. The fixture tests put a file, FIFO or
 * directory at one temporary path and compare both the returned content and the output. A file
 * that cannot be read gives an empty result and an error on standard output, whereas one that was
 * read but holds no object is still returned, with the reason on standard error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include "consoleText.h"
#include "matrix.h"
#include "outputCapture.h"
#include "platform/settingsFile.h"
#include "platform/textFields.h"

namespace {

// Decodes into a fresh config, so a field that the content does not set comes back empty. The
// tests can therefore compare against a default MatrixConfig to say that nothing was set.
MatrixConfig decode(std::string_view content) {
  MatrixConfig config;
  decodeTextFields(content, {{"room_id", &config.RoomId},
                             {"user", &config.User},
                             {"password", &config.Password},
                             {"server", &config.Server}});
  return config;
}

TEST(TextFields, FollowsTheReadingRules) {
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
  // The contents are C strings, so each ends at its first NUL and the zero bytes of the PNG case
  // never reach the decoder. NUL bytes have a test of their own, with string views that carry
  // their length.
  for (const auto& c : cases) {
    MatrixConfig got = decode(c.content);
    EXPECT_EQ(got.RoomId, c.expected.RoomId) << c.content;
    EXPECT_EQ(got.User, c.expected.User) << c.content;
    EXPECT_EQ(got.Password, c.expected.Password) << c.content;
    EXPECT_EQ(got.Server, c.expected.Server) << c.content;
  }
}

TEST(TextFields, SetsNothingWhenTheDocumentBreaksAfterValidMembers) {
  // Starting from non-empty values shows the difference between a field left alone and one that
  // was emptied.
  MatrixConfig config{"keep", "keep", "keep", "keep"};
  // The object is complete and valid before the stray bracket, so the decoder may not store
  // members while it is still parsing.
  decodeTextFields(R"({"server":"new","user":"new"} ])", {{"server", &config.Server}});
  EXPECT_EQ(config.Server, "keep");
}

TEST(TextFields, ANulByteMakesTheDocumentMalformed) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes after the NUL. As a plain C string this would end at the brace
  // and be a valid object with server set to s.
  EXPECT_EQ(decode("{\"server\":\"s\"}\0trailing"sv).Server, "");
  EXPECT_EQ(decode("{\"server\":\"s\0\"}"sv).Server, "");
}

TEST(TextFields, SurvivesDeepNestingAndLargeDocuments) {
  // The 200000 open brackets would cost a parser that recurses one stack frame or more per level.
  // The unknown key x still has to be parsed to find the end of the object.
  std::string deep =
      R"({"server":"s","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_EQ(decode(deep).Server, "s");
  // The user value is 8388608 bytes long, and server comes after it, so the decoder has to get
  // past the long string to set it.
  std::string large = R"({"user":")" + std::string(8 << 20, 'u') + R"(","server":"s"})";
  MatrixConfig config = decode(large);
  EXPECT_EQ(config.User.size(), 8u << 20);
  EXPECT_EQ(config.Server, "s");
}

TEST(TextFields, SaysWhyContentIsNotAnObjectWithoutQuotingIt) {
  using namespace std::string_literals;
  // The content is a std::string because one case has a NUL inside. Columns count from 1: the
  // unclosed {"password":"hunter2 is 20 characters long, so its error is at column 21, where the
  // closing quote is missing.
  static const struct {
    std::string content;
    const char* reason;  // its beginning; the parser's wording follows
  } cases[] = {
      {"", "it is empty"},
      {"  \n", "parse error at line 2, column 1: syntax error"},
      {R"({"password":"hunter2)", "parse error at line 1, column 21: syntax error"},
      {"{\"user\":\"bot\", // hunter2\n}", "parse error at line 1, column 16: syntax error"},
      {"{\"password\":\"hunter2\xff\"}", "parse error at line 1, column 21: syntax error"},
      {"{\n  \"password\": \"hunter2\",\n  bot\n}",
       "parse error at line 3, column 3: syntax error"},
      {R"({"password":hunter2})", "parse error at line 1, column 13: syntax error"},
      {R"({"password":"hunter2"} bot)", "parse error at line 1, column 24: syntax error"},
      {R"({"password":"hunter2"])", "parse error at line 1, column 22: syntax error"},
      {"{\"password\":\"hunter2\0\"}"s, "parse error at line 1, column 21: NUL byte"},
      {R"([{"password":"hunter2"}])", "the top-level value is an array, not an object"},
      {R"("hunter2")", "the top-level value is a string, not an object"},
      {"null", "the top-level value is null, not an object"},
      {"-2.5", "the top-level value is a number, not an object"},
      {"true", "the top-level value is a boolean, not an object"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> problem = jsonObjectProblem(c.content);
    ASSERT_TRUE(problem) << c.content;
    EXPECT_EQ(problem->substr(0, std::strlen(c.reason)), c.reason) << c.content;
    // Settings hold passwords, so the reason may give a position but no content. The parser's own
    // messages repeat the input after the words "last read", which is why those words may not
    // appear either.
    for (const char* quoted : {"hunter2", "hunter", "bot", "last read"}) {
      EXPECT_EQ(problem->find(quoted), std::string::npos) << *problem;
    }
    EXPECT_EQ(decode(c.content).Password, "") << c.content;
  }
  // Space around the object and nested values of other types are no problem; only the top level
  // has to be an object.
  EXPECT_EQ(jsonObjectProblem(R"( {"password":"hunter2","x":[1,{}]} )"), std::nullopt);
  EXPECT_EQ(jsonObjectProblem("{}"), std::nullopt);
}

TEST(TextFields, ParsedObjectsFollowTheSameKeyRules) {
  std::string sender, text;
  // The key matches although its case differs, and the number 7 is no string, so text ends up
  // empty.
  decodeParsedTextFields(nlohmann::ordered_json::parse(R"({"Sender_Screen_Name":"a","text":7})"),
                         {{"sender_screen_name", &sender}, {"text", &text}});
  EXPECT_EQ(sender, "a");
  EXPECT_EQ(text, "");
  decodeParsedTextFields(nlohmann::ordered_json::parse(R"(["text"])"), {{"text", &text}});
  EXPECT_EQ(text, "");
}

// Gives each test a new directory and the path of a settings file in it. The file itself is not
// created, so a test can put something else there or leave it missing.
class SettingsFileInTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/wrenrelay-settings-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    path_ = dir_ + "/matrixConfig.json";
  }
  void TearDown() override {
    // A test may leave a directory at path_ instead of a file, hence the rmdir of the same path
    // after this. Whatever is there has to go first, because dir_ can only be removed when empty.
    std::remove(path_.c_str());
    ::rmdir(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(SettingsFileInTempDir, ReadsTheWholeFileSilently) {
  // The temporary stream is closed at the end of this statement, so the content is in the file
  // before it is read.
  std::ofstream(path_) << R"({"server":"s"})";
  OutputCapture out(STDOUT_FILENO);
  OutputCapture err(STDERR_FILENO);
  EXPECT_EQ(readSettingsFile(path_), R"({"server":"s"})");
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(err.text(), "");
}

TEST_F(SettingsFileInTempDir, ReadsAFileOfExactlyOneMebibyte) {
  std::string content = R"({"server":"s"})";
  // Pads with spaces to 1048576 bytes, the largest size accepted. Trailing space keeps the JSON
  // valid, so nothing is logged either.
  content.resize(1 << 20, ' ');
  std::ofstream(path_) << content;
  OutputCapture out(STDOUT_FILENO);
  EXPECT_EQ(readSettingsFile(path_), content);
  EXPECT_EQ(out.text(), "");
}

TEST_F(SettingsFileInTempDir, RefusesWhatIsNoRegularFileOfAtMostOneMebibyte) {
  static const struct {
    const char* what;
    off_t size;  // -1: a FIFO
    const char* reason;
  } cases[] = {
      {"a FIFO, which must not hold up the open", -1, "not a regular file"},
      {"one byte too many", (1 << 20) + 1, "larger than 1 MiB"},
      {"a sparse file of 1 GiB", off_t{1} << 30, "larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    // Has to come before the next write: opening the FIFO of the first case for writing would wait
    // for a reader that never comes.
    std::remove(path_.c_str());
    if (c.size < 0) {
      ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    } else {
      std::ofstream(path_) << "{}";
      // Extends the two bytes to the wanted size without writing the rest, so the 1 GiB case needs
      // hardly any disk space.
      ASSERT_EQ(::truncate(path_.c_str(), c.size), 0);
    }
    OutputCapture out(STDOUT_FILENO);
    EXPECT_EQ(readSettingsFile(path_), "") << c.what;
    EXPECT_EQ(out.text(), "error: read " + path_ + ": " + c.reason + "\n") << c.what;
  }
  OutputCapture out(STDOUT_FILENO);
  // An endless device: a reader that went on to the end of the file would never return.
  EXPECT_EQ(readSettingsFile("/dev/zero"), "");
  EXPECT_EQ(out.text(), "error: read /dev/zero: not a regular file\n");
}

TEST_F(SettingsFileInTempDir, LogsWhyContentIsNoObjectAndStillReturnsIt) {
  static const struct {
    const char* content;
    const char* logged;  // after the file name
  } cases[] = {
      {"{\n  \"password\": \"hunter2\",\n  // the bot's\n}",
       " is not a JSON object, so it sets nothing: parse error at line 3, column 3: syntax error"},
      {"", " is not a JSON object, so it sets nothing: it is empty\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(path_) << c.content;
    OutputCapture out(STDOUT_FILENO);
    OutputCapture err(STDERR_FILENO);
    EXPECT_EQ(readSettingsFile(path_), c.content);
    EXPECT_EQ(out.text(), "");
    std::string logged = logMessages(err.text());
    std::string expected = path_ + c.logged;
    // Only the beginning is compared, since the parser's own wording follows in the first case.
    // The line count after this shows that the message stays on one line though the content has
    // several.
    EXPECT_EQ(logged.substr(0, expected.size()), expected) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_EQ(logged.find("hunter2"), std::string::npos) << logged;
  }
}

TEST_F(SettingsFileInTempDir, ReportsAnUnreadableFileInOneLine) {
  {
    // The inner block ends these captures before the second half starts its own on standard
    // output.
    OutputCapture out(STDOUT_FILENO);
    OutputCapture err(STDERR_FILENO);
    EXPECT_EQ(readSettingsFile(path_), "");
    EXPECT_EQ(out.text(), "error: open " + path_ + ": No such file or directory\n");
    EXPECT_EQ(err.text(), "");
  }
  ::mkdir(path_.c_str(), 0700);
  OutputCapture out(STDOUT_FILENO);
  EXPECT_EQ(readSettingsFile(path_), "");
  EXPECT_EQ(out.text(), "error: read " + path_ + ": Is a directory\n");
}

}  // namespace
