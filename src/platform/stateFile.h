// The small files of state the relay keeps between runs in its working
// directory, and the lock that keeps a second relay out of that directory.
// A state file is read whole under strict rules and replaced atomically, so
// that a crash at any moment leaves the old content or the new, never a
// mixture. Main flow only; one writer per file; the *OrExit functions log
// and end the process.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ownedFd.h"

// No state file the relay writes comes near this; a larger one is not its.
inline constexpr size_t kLargestStateFile = 64 * 1024;

// The lock file of the working directory, held by whichever intake keeps
// state there.
inline constexpr const char* kStateLockFileName = "wrenrelay.lock";

struct StateFileRead {
  bool exists = false;
  std::string content;  // when it exists and could be read
  std::string failure;  // why it exists but could not be read; empty otherwise
};

// Reads `path` whole. Only a regular file (after following symbolic links)
// of at most kLargestStateFile bytes is read; it is opened so that a FIFO
// cannot block. A missing file is no failure: `exists` is false. A symbolic
// link to nothing exists, as a failure: it is not a first start. `failure`
// names the file and the reason: "open <path>: Permission denied", "read
// <path>: not a regular file", "read <path>: larger than 64 KiB", ...
// `largest` replaces the limit for a file whose writer keeps a larger bound.
StateFileRead readStateFile(const std::string& path, size_t largest = kLargestStateFile);

// As readStateFile(), but a file that exists and cannot be read is one log
// line, its failure and then "; " and `advice`, and ends the process with
// status 1. nullopt when the file is missing.
std::optional<std::string> readStateFileOrExit(const std::string& path, std::string_view advice,
                                               size_t largest = kLargestStateFile);

// Replaces `path` with `content`, readable and writable by the owner only: a
// temporary file in the same directory is written and flushed to disk, renamed
// over `path`, and the directory is flushed too. Returns why it failed (then
// the old file, if any, is untouched), or nullopt.
std::optional<std::string> replaceStateFile(const std::string& path, std::string_view content);

struct StateLockAttempt;

// An exclusive advisory lock (flock) on a lock file, held for the owner's
// life. The lock file is created (mode 0600) when missing, opened for
// reading only when it may not be written, and never removed:
// removing it would let two relays lock two different files. The descriptor
// is not inherited by child processes, so a helper cannot keep the lock
// after the relay has gone. Move-only.
class StateLock {
 private:
  friend StateLockAttempt tryStateLock(const std::string& path);
  explicit StateLock(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

struct StateLockAttempt {
  std::optional<StateLock> lock;
  bool heldElsewhere = false;  // another process holds it
  std::string failure;         // why it could not be taken otherwise: "open <path>: ..."
};

// Takes the lock on `path` without waiting.
StateLockAttempt tryStateLock(const std::string& path);

// Takes the lock on kStateLockFileName in the working directory. When
// another process holds it, logs "another wrenrelay is running in this
// directory"; when it cannot be taken at all, logs why; either way the
// process ends with status 1.
StateLock lockStateDirectoryOrExit();
