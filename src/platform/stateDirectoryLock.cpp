#include "platform/stateDirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace {

// flock() has no timed wait; polling this often is still far from busy.
constexpr std::chrono::milliseconds kRetryEvery{50};

}  // namespace

std::optional<StateDirectoryLock> StateDirectoryLock::take(const std::string& directory,
                                                           std::chrono::milliseconds patience,
                                                           std::string& problem) {
  std::string path = directory + "/" + kFileName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    problem = "open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return StateDirectoryLock(fd);
    if (errno != EWOULDBLOCK && errno != EINTR) {
      problem = "lock " + path + ": " + std::strerror(errno);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      problem = path + " is held by another process";
      break;
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
  ::close(fd);
  return std::nullopt;
}

StateDirectoryLock::StateDirectoryLock(StateDirectoryLock&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

StateDirectoryLock& StateDirectoryLock::operator=(StateDirectoryLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Closing the descriptor releases the lock.
StateDirectoryLock::~StateDirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}
