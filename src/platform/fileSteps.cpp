#include "platform/fileSteps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ownedFd.h"

namespace {

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string fileFailure(std::string_view operation, const std::string& name, int error) {
  std::string text(operation);
  text.append(" ").append(name).append(": ").append(std::strerror(error));
  return text;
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

std::optional<std::string> syncDirectoryOf(const std::string& path) {
  std::string directory = directoryOf(path);
  OwnedFd dirFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return fileFailure("open", directory, errno);
  if (::fsync(dirFd.get()) != 0) return fileFailure("fsync", directory, errno);
  return std::nullopt;
}
