#include "platform/secretFile.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fileSteps.h"

PendingSecretFile::PendingSecretFile(std::string path, std::string& failure)
    : path_(std::move(path)), temporary_(path_ + ".XXXXXX") {
  // mkostemp() creates the file with mode 0600 already; fchmod() makes sure
  // whatever the umask.
  fd_.reset(::mkostemp(temporary_.data(), O_CLOEXEC));
  if (!fd_) {
    failure = fileFailure("create", temporary_, errno);
    temporary_.clear();
    return;
  }
  if (::fchmod(fd_.get(), 0600) != 0) {
    failure = fileFailure("chmod", temporary_, errno);
    fd_.reset();
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
}

PendingSecretFile::~PendingSecretFile() {
  fd_.reset();
  // Best effort: a temporary file left behind holds nothing registered.
  if (!keep_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

std::optional<std::string> PendingSecretFile::publish(std::string_view content,
                                                      Overwrite overwrite) {
  if (!fd_) return "no temporary file for " + path_;
  if (!writeAll(fd_.get(), content)) return fileFailure("write", temporary_, errno);
  if (::fsync(fd_.get()) != 0) return fileFailure("fsync", temporary_, errno);
  if (!fd_.close()) return fileFailure("close", temporary_, errno);
  // From here on the temporary file holds the whole content.
  keep_ = true;
  if (overwrite == Overwrite::kAllowed) {
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
      return fileFailure("rename", temporary_, errno);
    }
  } else {
    if (::link(temporary_.c_str(), path_.c_str()) != 0) return fileFailure("link", path_, errno);
    ::unlink(temporary_.c_str());
  }
  temporary_.clear();
  keep_ = false;
  return syncDirectoryOf(path_);
}

void wipeSecret(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}
