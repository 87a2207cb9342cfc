#include "platform/stateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/fileSteps.h"
#include "platform/logLine.h"
#include "platform/ownedFd.h"
#include "platform/smallFile.h"

StateFileRead readStateFile(const std::string& path, size_t largest) {
  std::string tooLarge = largest % (1024 * 1024) == 0
                             ? "larger than " + std::to_string(largest / (1024 * 1024)) + " MiB"
                             : "larger than " + std::to_string(largest / 1024) + " KiB";
  SmallFileRead file = readSmallFile(path, largest, tooLarge);
  StateFileRead read;
  struct stat link {};
  // A dangling link is a file the relay once kept and can no longer find.
  if (file.missing && ::lstat(path.c_str(), &link) == 0) {
    read.exists = true;
    read.failure = "open " + path + ": a symbolic link to a file that does not exist";
    return read;
  }
  read.exists = !file.missing;
  if (file.read) {
    read.content = std::move(file.content);
  } else if (read.exists) {
    read.failure = std::string(file.operation) + " " + path + ": " + file.reason;
  }
  return read;
}

std::optional<std::string> readStateFileOrExit(const std::string& path, std::string_view advice,
                                               size_t largest) {
  StateFileRead read = readStateFile(path, largest);
  if (!read.exists) return std::nullopt;
  if (!read.failure.empty()) {
    exitWith(read.failure + "; " + std::string(advice));
  }
  return std::move(read.content);
}

std::optional<std::string> replaceStateFile(const std::string& path, std::string_view content) {
  std::string temporary = path + ".XXXXXX";
  OwnedFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return fileFailure("create", temporary, errno);
  std::optional<std::string> failure;
  if (::fchmod(fd.get(), 0600) != 0) {
    failure = fileFailure("chmod", temporary, errno);
  } else if (!writeAll(fd.get(), content)) {
    failure = fileFailure("write", temporary, errno);
  } else if (::fsync(fd.get()) != 0) {
    failure = fileFailure("fsync", temporary, errno);
  }
  if (!fd.close() && !failure) failure = fileFailure("close", temporary, errno);
  if (!failure && ::rename(temporary.c_str(), path.c_str()) != 0) {
    failure = fileFailure("rename", temporary, errno);
  }
  if (failure) {
    // Cleaning up is best effort; the failure above is what gets reported.
    ::unlink(temporary.c_str());
    return failure;
  }
  return syncDirectoryOf(path);
}

StateLockAttempt tryStateLock(const std::string& path) {
  StateLockAttempt attempt;
  // O_NONBLOCK: a FIFO in its place must not block the start either.
  OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
  // A lock file that may only be read locks all the same.
  if (!fd && (errno == EACCES || errno == EROFS)) {
    int refusal = errno;
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    // Missing as well: why it could not be made is the reason to give.
    if (!fd && errno == ENOENT) errno = refusal;
  }
  if (!fd) {
    attempt.failure = fileFailure("open", path, errno);
    return attempt;
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    attempt.failure = "open " + path + ": not a regular file";
    return attempt;
  }
  int locked;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    attempt.heldElsewhere = errno == EWOULDBLOCK;
    if (!attempt.heldElsewhere) attempt.failure = fileFailure("flock", path, errno);
    return attempt;
  }
  attempt.lock = StateLock(std::move(fd));
  return attempt;
}

StateLock lockStateDirectoryOrExit() {
  StateLockAttempt attempt = tryStateLock(kStateLockFileName);
  if (attempt.lock) return std::move(*attempt.lock);
  // Two relays in one directory would forward every message twice.
  exitWith(attempt.heldElsewhere
               ? "another wrenrelay is running in this directory"
               : attempt.failure + "; the relay cannot make sure it runs alone here");
}
