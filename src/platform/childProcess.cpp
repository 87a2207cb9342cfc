#include "platform/childProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/secretFile.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The descriptor the child reports a failed exec on, kept past the closing
// of every other one.
constexpr int kExecReportFd = 3;

int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // Rounded up, so that a poll never wakes just before the deadline and spins.
  return static_cast<int>(std::min<long long>(left.count() + 1, 24LL * 3600 * 1000));
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Opens a pipe whose two ends are not inherited across exec; false (with
// errno set) when it cannot.
bool openPipe(OwnedFd& readEnd, OwnedFd& writeEnd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  readEnd.reset(ends[0]);
  writeEnd.reset(ends[1]);
  return true;
}

// Runs in the forked child: only async-signal-safe calls until execve.
[[noreturn]] void becomeChild(int input, int output, int report, pid_t parent, char* const* argv) {
  // Dies with the thread that started it; and if that already happened
  // before the request took effect, at once.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  if (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(report, kExecReportFd) < 0) {
    ::_exit(127);
  }
  ::fcntl(kExecReportFd, F_SETFD, FD_CLOEXEC);
  // Nothing else of the relay's reaches the child: no socket, no state file.
  // These are raw closes on purpose: in the forked child only async-signal-
  // safe calls may run, and the descriptors are the parent's copies.
  if (::syscall(SYS_close_range, kExecReportFd + 1, ~0U, 0) != 0) {
    long most = ::sysconf(_SC_OPEN_MAX);
    for (long fd = kExecReportFd + 1; fd < (most > 0 ? most : 65536); ++fd)
      ::close(static_cast<int>(fd));
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(argv[0], argv, environ);
  int error = errno;
  ssize_t ignored = ::write(kExecReportFd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// Writes all of `bytes` to the non-blocking `fd` by `deadline`.
bool writeAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  std::string_view left = bytes;
  while (!left.empty()) {
    ssize_t written = ::write(fd, left.data(), left.size());
    if (written > 0) {
      left.remove_prefix(static_cast<size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) return false;  // EPIPE: the child closed its input
    pollfd wait{fd, POLLOUT, 0};
    int ready = ::poll(&wait, 1, millisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> installedScriptCandidates(const std::string& executable,
                                                   std::string_view folder) {
  std::filesystem::path directory = std::filesystem::path(executable).parent_path();
  return {(directory / folder / "helper.mjs").string(),
          (directory.parent_path() / "lib" / "wrenrelay" / folder / "helper.mjs")
              .lexically_normal()
              .string()};
}

std::optional<std::string> findInstalledScript(std::string_view folder,
                                               std::vector<std::string>& tried) {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  tried = installedScriptCandidates(error ? std::string() : self.string(), folder);
  for (const std::string& candidate : tried) {
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> findOnPath(std::string_view program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    std::string path(program);
    if (isExecutableFile(path)) return path;
    return std::nullopt;
  }
  const char* pathVariable = std::getenv("PATH");
  std::string_view directories = pathVariable ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = directories.find(':');
    std::string_view directory = directories.substr(0, colon);
    std::string candidate(directory.empty() ? "." : directory);
    candidate.append("/").append(program);
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    directories.remove_prefix(colon + 1);
  }
}

ChildProcess::~ChildProcess() { stop(); }

std::optional<std::string> ChildProcess::start(std::vector<std::string> argv) {
  stop();
  if (argv.empty()) return "no program to start";
  argv_ = std::move(argv);
  OwnedFd childInput, toChild, fromChild, childOutput, reportRead, reportWrite;
  if (!openPipe(childInput, toChild) || !openPipe(fromChild, childOutput) ||
      !openPipe(reportRead, reportWrite)) {
    return std::string("pipe: ") + std::strerror(errno);
  }
  std::vector<char*> arguments;
  for (std::string& argument : argv_) arguments.push_back(argument.data());
  arguments.push_back(nullptr);

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    becomeChild(childInput.get(), childOutput.get(), reportWrite.get(), parent, arguments.data());
  }
  int forkError = errno;
  childInput.reset();
  childOutput.reset();
  reportWrite.reset();
  if (pid < 0) return std::string("fork: ") + std::strerror(forkError);
  pid_ = pid;
  toChild_ = std::move(toChild);
  fromChild_ = std::move(fromChild);
  // The report pipe closes at a successful exec; otherwise it carries errno.
  int execError = 0;
  ssize_t got;
  do {
    got = ::read(reportRead.get(), &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  reportRead.reset();
  if (got == static_cast<ssize_t>(sizeof execError)) {
    reap(Reap::kEnded);
    return argv_.front() + ": " + std::strerror(execError);
  }
  for (const OwnedFd* end : {&toChild_, &fromChild_}) {
    ::fcntl(end->get(), F_SETFL, ::fcntl(end->get(), F_GETFL) | O_NONBLOCK);
  }
  return std::nullopt;
}

bool ChildProcess::writeLine(std::string_view line, std::chrono::milliseconds limit) {
  if (!toChild_) return false;
  // Lines may carry secrets (keys, a PIN): the copy is wiped once sent.
  std::string bytes(line);
  bytes.push_back('\n');
  bool written = writeAll(toChild_.get(), bytes, Clock::now() + limit);
  wipeSecret(bytes);
  return written;
}

ChildLine ChildProcess::readLine(std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  size_t searched = 0;
  for (;;) {
    size_t feed = pending_.find('\n', searched);
    if (feed != std::string::npos) {
      ChildLine result{LineEnd::kLine, pending_.substr(0, feed)};
      pending_.erase(0, feed + 1);
      return result;
    }
    searched = pending_.size();
    if (!fromChild_ || pending_.size() > kLongestLine) return {};
    char buffer[65536];
    ssize_t got = ::read(fromChild_.get(), buffer, sizeof buffer);
    if (got > 0) {
      pending_.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {};
    pollfd wait{fromChild_.get(), POLLIN, 0};
    int ready = ::poll(&wait, 1, millisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return {};
    if (ready == 0) return {LineEnd::kTimedOut, {}};
  }
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  toChild_.reset();
  // A pidfd becomes readable when the child ends: a bounded wait without polling.
  OwnedFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  bool ended = false;
  if (pidFd) {
    Clock::time_point deadline = Clock::now() + grace;
    for (;;) {
      pollfd wait{pidFd.get(), POLLIN, 0};
      int ready = ::poll(&wait, 1, millisecondsLeft(deadline));
      if (ready < 0 && errno == EINTR) continue;
      ended = ready > 0;
      break;
    }
  }
  reap(ended ? Reap::kEnded : Reap::kKillFirst);
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  reap(Reap::kKillFirst);
}

std::optional<std::string> ChildProcess::restart() {
  kill();
  return start(argv_);
}

void ChildProcess::closePipes() {
  toChild_.reset();
  fromChild_.reset();
  pending_.clear();
}

void ChildProcess::reap(Reap how) {
  if (how == Reap::kKillFirst) ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  closePipes();
}
