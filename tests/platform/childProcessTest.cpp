#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/childProcess.h"

using namespace std::chrono_literals;

namespace {

bool isGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class ChildProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  ChildProcess child;
};

TEST_F(ChildProcessTest, RoundTripsLinesInOrder) {
  ASSERT_EQ(child.start({"/bin/cat"}), std::nullopt);
  ASSERT_TRUE(child.writeLine("first", 5s));
  ASSERT_TRUE(child.writeLine("second", 5s));
  ChildLine one = child.readLine(5s);
  ChildLine two = child.readLine(5s);
  EXPECT_EQ(one.end, LineEnd::kLine);
  EXPECT_EQ(one.line, "first");
  EXPECT_EQ(two.line, "second");
}

TEST_F(ChildProcessTest, CarriesALineLargerThanAPipeBuffer) {
  std::string big(256 * 1024, 'x');
  ASSERT_EQ(child.start({"/bin/sh", "-c", "read -r line; echo \"${#line}\""}), std::nullopt);
  ASSERT_TRUE(child.writeLine(big, 10s));
  ChildLine answer = child.readLine(10s);
  EXPECT_EQ(answer.line, std::to_string(big.size()));
}

TEST_F(ChildProcessTest, AReadTimesOutAndKeepsAHalfLine) {
  ASSERT_EQ(child.start({"/bin/sh", "-c", "printf half; read -r go; echo line"}), std::nullopt);
  ChildLine nothing = child.readLine(200ms);
  EXPECT_EQ(nothing.end, LineEnd::kTimedOut);
  ASSERT_TRUE(child.writeLine("go", 5s));
  ChildLine whole = child.readLine(5s);
  EXPECT_EQ(whole.end, LineEnd::kLine);
  EXPECT_EQ(whole.line, "halfline");
}

TEST_F(ChildProcessTest, AChildThatEndsIsClosed) {
  ASSERT_EQ(child.start({"/bin/sh", "-c", "exit 3"}), std::nullopt);
  EXPECT_EQ(child.readLine(5s).end, LineEnd::kClosed);
  child.stop();
  EXPECT_FALSE(child.writeLine("anyone?", 1s));
}

TEST_F(ChildProcessTest, AProgramThatCannotRunSaysWhy) {
  std::optional<std::string> failure = child.start({"/nonexistent/program"});
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("/nonexistent/program: No such file or directory"), std::string::npos)
      << *failure;
  EXPECT_FALSE(child.running());
}

TEST_F(ChildProcessTest, StopClosesTheInputAndReaps) {
  ASSERT_EQ(child.start({"/bin/cat"}), std::nullopt);
  pid_t pid = child.pid();
  child.stop();
  EXPECT_FALSE(child.running());
  EXPECT_TRUE(isGone(pid));
}

TEST_F(ChildProcessTest, StopKillsAChildThatIgnoresItsInputClosing) {
  ASSERT_EQ(child.start({"/bin/sh", "-c", "trap '' TERM; exec sleep 60"}), std::nullopt);
  pid_t pid = child.pid();
  child.stop(100ms);
  EXPECT_TRUE(isGone(pid));
}

TEST_F(ChildProcessTest, RestartRunsTheSameProgramAgain) {
  ASSERT_EQ(child.start({"/bin/cat"}), std::nullopt);
  pid_t first = child.pid();
  ASSERT_EQ(child.restart(), std::nullopt);
  EXPECT_NE(child.pid(), first);
  EXPECT_TRUE(isGone(first));
  ASSERT_TRUE(child.writeLine("again", 5s));
  EXPECT_EQ(child.readLine(5s).line, "again");
}

TEST_F(ChildProcessTest, TheChildGetsNoOtherDescriptor) {
  // Not close-on-exec on purpose, and numbered well above the pipe the shell
  // holds for a moment while it starts its pipeline.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 3);
  int extra = ::fcntl(opened, F_DUPFD, 50);
  ::close(opened);
  ASSERT_GE(extra, 50);
  ASSERT_EQ(child.start({"/bin/sh", "-c", "ls /proc/$$/fd | tr '\\n' ' '; echo"}), std::nullopt);
  ChildLine fds = child.readLine(5s);
  ::close(extra);
  ASSERT_EQ(fds.end, LineEnd::kLine);
  // 0, 1, 2 and whatever ls itself opens (numbered after them).
  EXPECT_EQ(fds.line.find(" " + std::to_string(extra) + " "), std::string::npos) << fds.line;
  EXPECT_EQ(fds.line.rfind("0 1 2 ", 0), 0u) << fds.line;
}

TEST(ChildProcessLifetime, TheChildDiesWithItsParent) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ChildProcess child;
    if (child.start({"/bin/sleep", "60"})) ::_exit(1);
    pid_t pid = child.pid();
    ssize_t ignored = ::write(report[1], &pid, sizeof pid);
    (void)ignored;
    ::_exit(0);  // no destructor: only the death signal can end the child
  }
  ::close(report[1]);
  pid_t grandchild = 0;
  ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild),
            static_cast<ssize_t>(sizeof grandchild));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  // The orphan is reaped by init or a subreaper; it must be gone soon.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::string stat = "/proc/" + std::to_string(grandchild) + "/stat";
    int fd = ::open(stat.c_str(), O_RDONLY);
    char text[512] = {};
    ssize_t got = fd >= 0 ? ::read(fd, text, sizeof text - 1) : 0;
    if (fd >= 0) ::close(fd);
    std::string content(text, got > 0 ? static_cast<size_t>(got) : 0);
    size_t paren = content.rfind(')');
    gone = fd < 0 ||
           (paren != std::string::npos && content.size() > paren + 2 && content[paren + 2] == 'Z');
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone);
}

TEST(FindOnPath, FindsAProgramAndRefusesWhatCannotRun) {
  std::optional<std::string> sh = findOnPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/');
  EXPECT_EQ(findOnPath("no-such-program-anywhere"), std::nullopt);
  char plain[] = "/tmp/findOnPathXXXXXX";
  int fd = ::mkstemp(plain);  // mode 0600: not executable
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(findOnPath(plain), std::nullopt);
  ::unlink(plain);
  EXPECT_EQ(findOnPath("/bin/sh"), std::optional<std::string>("/bin/sh"));
}

}  // namespace
