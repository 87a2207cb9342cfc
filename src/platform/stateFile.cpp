#include "platform/stateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string failureOf(std::string_view operation, const std::string& name, int error) {
  std::string text(operation);
  text.append(" ").append(name).append(": ").append(std::strerror(error));
  return text;
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool writeAll(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    content.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

StateFileRead readStateFile(const std::string& path) {
  StateFileRead read;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    read.exists = errno != ENOENT;
    if (read.exists) read.failure = failureOf("open", path, errno);
    return read;
  }
  read.exists = true;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      read.failure = failureOf("read", path, errno);
      read.content.clear();
      break;
    }
    if (got == 0) break;
    read.content.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return read;
}

std::optional<std::string> replaceStateFile(const std::string& path, std::string_view content) {
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return failureOf("create", temporary, errno);
  std::optional<std::string> failure;
  if (::fchmod(fd, 0600) != 0) {
    failure = failureOf("chmod", temporary, errno);
  } else if (!writeAll(fd, content)) {
    failure = failureOf("write", temporary, errno);
  } else if (::fsync(fd) != 0) {
    failure = failureOf("fsync", temporary, errno);
  }
  if (::close(fd) != 0 && !failure) failure = failureOf("close", temporary, errno);
  if (!failure && ::rename(temporary.c_str(), path.c_str()) != 0) {
    failure = failureOf("rename", temporary, errno);
  }
  if (failure) {
    // Cleaning up is best effort; the failure above is what gets reported.
    ::unlink(temporary.c_str());
    return failure;
  }
  std::string directory = directoryOf(path);
  int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return failureOf("open", directory, errno);
  if (::fsync(dirFd) != 0) failure = failureOf("fsync", directory, errno);
  ::close(dirFd);
  return failure;
}
