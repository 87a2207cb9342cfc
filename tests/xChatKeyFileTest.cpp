/*
 * Checks the rules for the X Chat key file in three steps: its mode and owner from a stat result,
 * the shape of its JSON, and then the whole read from disk. The first two need no file. The last
 * works in a temporary directory and changes the process's working directory while it runs, so it
 * must restore it at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "relayProcess.h"
#include "xChatKeyFile.h"

namespace {

// A zeroed stat result with only type, permissions and owner set, so a file of another user can be
// tested without the rights to create one. The word struct is needed because stat is also a
// function.
struct stat fileWith(mode_t mode, uid_t owner) {
  struct stat info {};
  info.st_mode = mode;
  info.st_uid = owner;
  return info;
}

TEST(XChatKeyFile, OnlyARegularFileOfItsOwnerAlone) {
  static const struct {
    mode_t mode;
    uid_t owner;
    const char* problem;  // the start of it; nullptr when fit
  } cases[] = {
      {S_IFREG | 0600, 1000, nullptr},
      {S_IFREG | 0400, 1000, nullptr},
      {S_IFREG | 0640, 1000, "may be read or written by others than its owner (mode 0640)"},
      {S_IFREG | 0604, 1000, "may be read or written by others than its owner (mode 0604)"},
      {S_IFREG | 0620, 1000, "may be read or written by others than its owner (mode 0620)"},
      {S_IFREG | 0600, 1001, "belongs to user 1001, not to the relay's user 1000"},
      {S_IFDIR | 0700, 1000, "is not a regular file"},
      {S_IFIFO | 0600, 1000, "is not a regular file"},
  };
  for (const auto& c : cases) {
    // The relay's user ID is passed in, so the result does not depend on who runs the tests.
    std::optional<std::string> problem = keyFileModeProblem(fileWith(c.mode, c.owner), 1000);
    if (!c.problem) {
      EXPECT_EQ(problem, std::nullopt) << std::oct << c.mode;
    } else {
      // Printed in octal with the type bits: a regular file of mode 0640 shows as 100640.
      ASSERT_TRUE(problem) << std::oct << c.mode;
      EXPECT_TRUE(problem->starts_with(c.problem)) << *problem;
    }
  }
}

TEST(XChatKeyFile, TheShapeIsChecked) {
  KeysInFile keys =
      keysInFile(R"({"private_keys":"c2VjcmV0IGtleXM=","key_version":"1766300000000"})");
  ASSERT_EQ(keys.failure, "");
  EXPECT_EQ(keys.keys.privateKeys, "c2WoipX7YYgqrCT=");
  EXPECT_EQ(keys.keys.keyVersion, "1766300000000");
  // Broken JSON, a wrong top-level type, then each field missing or malformed in turn.
  const char* refused[] = {
      "",
      "not json",
      "[]",
      R"({"private_keys":"c2VjcmV0IGtleXM="})",
      R"({"key_version":"1"})",
      R"({"private_keys":"not base64!","key_version":"1"})",
      R"({"private_keys":"c2VjcmV0IGtleXM=","key_version":"v1"})",
      R"({"private_keys":7,"key_version":"1"})",
      R"({"private_keys":"","key_version":"1"})",
  };
  for (const char* content : refused) {
    KeysInFile result = keysInFile(content);
    ASSERT_FALSE(result.failure.empty()) << content;
    // Nothing is handed out on refusal, even where private_keys was well formed and only
    // key_version was wrong.
    EXPECT_EQ(result.keys.privateKeys, "") << content;
    const std::string& problem = result.failure;
    EXPECT_TRUE(problem.starts_with("not {\"private_keys\":\"<base64>\"")) << problem;
    EXPECT_EQ(problem.find("c2VjcmV0"), std::string::npos) << problem;  // never the secret
  }
}

// The file as the intake and wrenrelay-keys status meet it: which failures
// are the system's (their words differ) and which the file's own.
TEST(XChatKeyFile, ReadingSaysWhoIsAtFault) {
  TempDir dir;
  std::filesystem::path before = std::filesystem::current_path();
  // readKeyFile() takes no path and finds the file by its relative name, so the test has to move
  // to the directory it writes in.
  std::filesystem::current_path(dir.path());
  // The chmod comes after the write, so the mode is exactly the one asked for, whatever the umask.
  auto keyFile = [&](std::string_view text, mode_t mode) {
    dir.write(kXChatKeysFileName, text);
    ::chmod(kXChatKeysFileName, mode);
  };
  // Not static, unlike the tables above: the lambdas hold references to this test's locals.
  // systemFailure names the call that failed and is empty when the file itself is at fault.
  const struct {
    const char* name;
    std::function<void()> prepare;
    bool missing;
    const char* systemFailure;
    const char* failure;  // the start of it
  } cases[] = {
      {"missing", [] {}, true, "open", "No such file or directory"},
      {"a FIFO, refused without waiting for a writer", [] { ::mkfifo(kXChatKeysFileName, 0600); },
       false, "", "is not a regular file"},
      {"group-readable", [&] { keyFile(R"({"private_keys":"a2V5","key_version":"1"})", 0640); },
       false, "", "may be read or written by others than its owner (mode 0640)"},
      {"too large", [&] { keyFile(std::string(64 * 1024 + 1, ' '), 0600); }, false, "",
       "is larger than a key file can be"},
      {"not a key file", [&] { keyFile("[]", 0600); }, false, "", "not {\"private_keys\""},
      {"keys", [&] { keyFile(R"({"private_keys":"a2V5","key_version":"1"})", 0600); }, false, "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case left. After the FIFO case this is essential, since opening a FIFO
    // to write would wait for a reader.
    std::filesystem::remove(kXChatKeysFileName);
    c.prepare();
    KeyFileRead file = readKeyFile();
    EXPECT_EQ(file.missing, c.missing);
    EXPECT_EQ(file.systemFailure, c.systemFailure);
    EXPECT_TRUE(file.failure.starts_with(c.failure)) << file.failure;
    // Every text starts with the empty string, so the check above proves nothing for the case of
    // good keys; this one demands that its failure is empty.
    EXPECT_EQ(file.failure.empty(), std::string(c.failure).empty()) << file.failure;
    // The group-readable file holds the same valid keys, yet they must not come out.
    EXPECT_EQ(file.keys.privateKeys, file.failure.empty() ? "a2V5" : "");
  }
  // Back before TempDir goes out of scope. The loop uses only EXPECT, so a failed case does not
  // return early and skip this.
  std::filesystem::current_path(before);
}

}  // namespace
