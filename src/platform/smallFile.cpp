#include "platform/smallFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ownedFd.h"

namespace {

SmallFileRead failed(std::string_view operation, std::string reason) {
  SmallFileRead result;
  result.operation = operation;
  result.reason = std::move(reason);
  return result;
}

SmallFileRead readOpenFile(int fd, size_t largest, std::string_view tooLarge,
                           const FileStatusCheck& check) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return failed("read", std::strerror(errno));
  if (check) {
    if (std::optional<std::string> problem = check(status)) return failed("check", *problem);
  }
  if (S_ISDIR(status.st_mode)) return failed("read", std::strerror(EISDIR));
  if (!S_ISREG(status.st_mode)) return failed("read", "not a regular file");
  if (static_cast<unsigned long long>(status.st_size) > largest) {
    return failed("read", std::string(tooLarge));
  }
  SmallFileRead result;
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed("read", std::strerror(errno));
    if (got == 0) break;
    result.content.append(buffer, static_cast<size_t>(got));
    // The file may have grown since fstat().
    if (result.content.size() > largest) return failed("read", std::string(tooLarge));
  }
  result.read = true;
  return result;
}

}  // namespace

SmallFileRead readSmallFile(const std::string& path, size_t largest, std::string_view tooLarge,
                            const FileStatusCheck& check) {
  // O_NONBLOCK lets a FIFO open without waiting for a writer, so that it can
  // be refused; it changes nothing for a regular file.
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    int error = errno;
    SmallFileRead result = failed("open", std::strerror(error));
    result.missing = error == ENOENT;
    return result;
  }
  return readOpenFile(fd.get(), largest, tooLarge, check);
}
