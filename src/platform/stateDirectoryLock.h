// The lock that makes one process at a time the writer of the state files in
// a directory: an advisory flock() on a lock file there, held by a move-only
// owner for as long as it lives. Another process waits for it or gives up;
// threads of one process share their owner instead of taking it twice.
#pragma once

#include <chrono>
#include <optional>
#include <string>

class StateDirectoryLock {
 public:
  // The lock file in the working directory.
  static constexpr const char* kFileName = "wrenrelay.lock";

  // Takes the lock of `directory`, waiting at most `patience` for another
  // holder to let go. Returns nullopt and sets `problem` when it could not be
  // had: "held by another process" after the wait, or why the file failed.
  static std::optional<StateDirectoryLock> take(const std::string& directory,
                                                std::chrono::milliseconds patience,
                                                std::string& problem);

  StateDirectoryLock(StateDirectoryLock&& other) noexcept;
  StateDirectoryLock& operator=(StateDirectoryLock&& other) noexcept;
  StateDirectoryLock(const StateDirectoryLock&) = delete;
  StateDirectoryLock& operator=(const StateDirectoryLock&) = delete;
  ~StateDirectoryLock();

 private:
  explicit StateDirectoryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};
