#include "platform/secretFile.h"

#include <fcntl.h>
#include <openssl/crypto.h>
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

PendingSecretFile::PendingSecretFile(std::string path, std::string& failure)
    : path_(std::move(path)), temporary_(path_ + ".XXXXXX") {
  // mkostemp() creates the file with mode 0600 already; fchmod() makes sure
  // whatever the umask.
  fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
  if (fd_ < 0) {
    failure = failureOf("create", temporary_, errno);
    temporary_.clear();
    return;
  }
  if (::fchmod(fd_, 0600) != 0) {
    failure = failureOf("chmod", temporary_, errno);
    closeFd();
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
}

PendingSecretFile::~PendingSecretFile() {
  closeFd();
  // Best effort: a temporary file left behind holds nothing registered.
  if (!keep_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

void PendingSecretFile::closeFd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::string> PendingSecretFile::publish(std::string_view content, bool replace) {
  if (fd_ < 0) return "no temporary file for " + path_;
  if (!writeAll(fd_, content)) return failureOf("write", temporary_, errno);
  if (::fsync(fd_) != 0) return failureOf("fsync", temporary_, errno);
  int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) return failureOf("close", temporary_, errno);
  // From here on the temporary file holds the whole content.
  keep_ = true;
  if (replace) {
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
      return failureOf("rename", temporary_, errno);
    }
  } else {
    if (::link(temporary_.c_str(), path_.c_str()) != 0) return failureOf("link", path_, errno);
    ::unlink(temporary_.c_str());
  }
  temporary_.clear();
  keep_ = false;
  std::string directory = directoryOf(path_);
  int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return failureOf("open", directory, errno);
  std::optional<std::string> failure;
  if (::fsync(dirFd) != 0) failure = failureOf("fsync", directory, errno);
  ::close(dirFd);
  return failure;
}

void wipeSecret(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}
