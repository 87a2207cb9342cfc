#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/secretFile.h"
#include "relayProcess.h"

namespace {

std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t entriesIn(const TempDir& dir) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++count;
  }
  return count;
}

TEST(SecretFileTest, ANewFileAppearsWholeAndOnlyItsOwnerMayReadIt) {
  TempDir dir;
  std::string path = (dir.path() / "keys.json").string();
  std::string failure;
  PendingSecretFile file(path, failure);
  ASSERT_EQ(failure, "");
  // Nothing bears the name until the content is in.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(file.publish("secret\n", Overwrite::kNever), std::nullopt);
  EXPECT_EQ(contentOf(path), "secret\n");
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(entriesIn(dir), 1u);
}

TEST(SecretFileTest, AFileThatAppearedMeanwhileIsKeptAndTheContentToo) {
  TempDir dir;
  std::string path = (dir.path() / "keys.json").string();
  std::string failure;
  PendingSecretFile file(path, failure);
  ASSERT_EQ(failure, "");
  dir.write("keys.json", "theirs");
  std::optional<std::string> refused = file.publish("ours", Overwrite::kNever);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("File exists"), std::string::npos) << *refused;
  EXPECT_EQ(contentOf(path), "theirs");
  ASSERT_FALSE(file.temporaryPath().empty());
  EXPECT_EQ(contentOf(file.temporaryPath()), "ours");
}

TEST(SecretFileTest, ReplacingTakesTheNameOverAnExistingFile) {
  TempDir dir;
  dir.write("keys.json", "old");
  std::string path = (dir.path() / "keys.json").string();
  std::string failure;
  PendingSecretFile file(path, failure);
  ASSERT_EQ(failure, "");
  EXPECT_EQ(file.publish("new", Overwrite::kAllowed), std::nullopt);
  EXPECT_EQ(contentOf(path), "new");
  EXPECT_EQ(entriesIn(dir), 1u);
}

TEST(SecretFileTest, AnUnpublishedFileLeavesNothingBehind) {
  TempDir dir;
  {
    std::string failure;
    PendingSecretFile file((dir.path() / "keys.json").string(), failure);
    ASSERT_EQ(failure, "");
    EXPECT_EQ(entriesIn(dir), 1u);
  }
  EXPECT_EQ(entriesIn(dir), 0u);

  std::string failure;
  PendingSecretFile nowhere((dir.path() / "missing" / "keys.json").string(), failure);
  EXPECT_NE(failure.find("No such file or directory"), std::string::npos) << failure;
  EXPECT_TRUE(nowhere.publish("x", Overwrite::kNever).has_value());
}

TEST(SecretFileTest, WipingLeavesNoByteOfTheSecret) {
  std::string secret = "private keys";
  wipeSecret(secret);
  EXPECT_TRUE(secret.empty());
}

}  // namespace
