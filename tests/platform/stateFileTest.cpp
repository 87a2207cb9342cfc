/*
 * Checks reading, replacing and locking of state files on a real file system: which paths are
 * refused and with what message, that a replacement swaps the content whole, and that the lock has
 * one holder at a time. Each test builds its files in a TempDir of its own. A read keeps absence
 * apart from failure: a missing path has exists false and no failure text, while a path that is
 * there but cannot be used has exists true and a reason. The last test kills a forked writer at
 * varying moments and looks at what it left.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "platform/stateFile.h"
#include "relayProcess.h"

using namespace std::chrono_literals;

namespace {

// Counts the direct entries of dir, subdirectories included but not what is inside them. The
// default-constructed iterator is the end of the listing.
size_t filesIn(const std::filesystem::path& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(StateFile, AMissingFileIsNoFailure) {
  TempDir dir;
  StateFileRead read = readStateFile((dir.path() / "absent.json").string());
  EXPECT_FALSE(read.exists);
  EXPECT_EQ(read.failure, "");
}

TEST(StateFile, AnUnreadableFileSaysWhy) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "state.json");
  StateFileRead read = readStateFile((dir.path() / "state.json").string());
  EXPECT_TRUE(read.exists);
  EXPECT_NE(read.failure.find("state.json: Is a directory"), std::string::npos) << read.failure;
}

TEST(StateFile, OnlyASmallRegularFileIsRead) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "state.json";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string failure;  // empty: read
  };
  // The lambdas refer to the one shared path and run later, in the loop; the expected messages are
  // built here, so path has to be set before the table.
  const Case cases[] = {
      {"a FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "read " + path.string() + ": not a regular file"},
      {"a link to a device", [&] { std::filesystem::create_symlink("/dev/zero", path); },
       "read " + path.string() + ": not a regular file"},
      {"a link to nothing", [&] { std::filesystem::create_symlink(dir.path() / "gone", path); },
       "open " + path.string() + ": a symbolic link to a file that does not exist"},
      {"one byte over the limit",
       [&] { dir.write("state.json", std::string(kLargestStateFile + 1, 'x')); },
       "read " + path.string() + ": larger than 64 KiB"},
      {"a file at the limit", [&] { dir.write("state.json", std::string(kLargestStateFile, 'x')); },
       ""},
      {"a link to a regular file",
       [&] {
         dir.write("real.json", "linked");
         std::filesystem::create_symlink(dir.path() / "real.json", path);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left, as mkfifo and create_symlink fail on an existing name. For
    // a link this removes the link and not its target; otherwise writing state.json would go
    // through the link.
    std::filesystem::remove(path);
    c.make();
    StateFileRead read = readStateFile(path.string());
    // True even for the link to nothing: the name is there, so it must not pass for a missing
    // file.
    EXPECT_TRUE(read.exists);
    EXPECT_EQ(read.failure, c.failure);
    if (c.failure.empty()) {
      EXPECT_FALSE(read.content.empty());
    }
  }
}

TEST(StateLock, KeepsASecondHolderOutUntilReleased) {
  TempDir dir;
  const std::string path = (dir.path() / "wrenrelay.lock").string();
  StateLockAttempt first = tryStateLock(path);
  ASSERT_TRUE(first.lock) << first.failure;
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  StateLockAttempt second = tryStateLock(path);
  EXPECT_FALSE(second.lock);
  // The first holder is this same process, so the lock also has to work between two attempts
  // within one process.
  EXPECT_TRUE(second.heldElsewhere);
  EXPECT_EQ(second.failure, "");

  // Moved, it is still held; destroyed, it is free again.
  std::optional<StateLock> moved = std::move(first.lock);
  // Moving from an optional leaves it engaged with a moved-from StateLock. Destroying that remnant
  // must not release the lock that moved now owns.
  first.lock.reset();
  EXPECT_TRUE(tryStateLock(path).heldElsewhere);
  moved.reset();
  EXPECT_TRUE(tryStateLock(path).lock);
}

TEST(StateLock, ALockFileThatIsNoFileIsAFailureNotAHolder) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "wrenrelay.lock";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  StateLockAttempt attempt = tryStateLock(path.string());
  EXPECT_FALSE(attempt.lock);
  EXPECT_FALSE(attempt.heldElsewhere);
  EXPECT_EQ(attempt.failure, "open " + path.string() + ": not a regular file");
}

TEST(StateFile, ReplacesTheContentOwnerOnlyAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::string path = (dir.path() / "state.json").string();
  // Even a file that was readable by all becomes the owner's only.
  dir.write("state.json", "old");
  ::chmod(path.c_str(), 0644);
  ::umask(022);
  // The umask of 022 would leave a file created with mode 0666 at 0644, so the 0600 expected below
  // has to come from the replacement itself.
  ASSERT_EQ(replaceStateFile(path, "new content"), std::nullopt);
  StateFileRead read = readStateFile(path);
  EXPECT_EQ(read.content, "new content");
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(filesIn(dir.path()), 1u);
}

TEST(StateFile, AFailedReplacementKeepsTheOldContent) {
  TempDir dir;
  std::string path = (dir.path() / "state.json").string();
  dir.write("state.json", "old");
  // Renaming a file over a non-empty directory fails.
  std::filesystem::create_directories(dir.path() / "busy" / "inside");
  std::optional<std::string> failure = replaceStateFile((dir.path() / "busy").string(), "new");
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("rename"), std::string::npos) << *failure;
  EXPECT_EQ(readStateFile(path).content, "old");
  // The two entries are state.json and busy; inside lies one level deeper and is not counted.
  EXPECT_EQ(filesIn(dir.path()), 2u);  // no temporary file left behind
  std::optional<std::string> noDirectory =
      replaceStateFile((dir.path() / "missing" / "state.json").string(), "new");
  ASSERT_TRUE(noDirectory);
}

TEST(StateFile, AProcessKilledWhileReplacingLeavesTheOldOrTheNewContent) {
  TempDir dir;
  std::string path = (dir.path() / "state.json").string();
  // Large enough that a torn write would show.
  const std::string first(256 * 1024, 'a');
  const std::string second(256 * 1024, 'b');
  ASSERT_EQ(replaceStateFile(path, first), std::nullopt);
  for (int round = 0; round < 8; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it cannot run on into the test framework. It begins
      // with second because the parent has already written first.
      for (int i = 0;; ++i) replaceStateFile(path, i % 2 == 0 ? second : first);
    }
    // The delay grows from 5 ms in round 0 to 54 ms in round 7, so that the kill falls at
    // different points of the write.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Larger than a state file may be when read back: read past the limit.
    std::ifstream file(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(content == first || content == second)
        << "round " << round << ": " << content.size() << " bytes";
  }
}

}  // namespace
