// A file that holds a secret, written in two steps so that it appears whole
// or not at all: first a temporary file of mode 0600 beside it is made (so a
// directory that cannot take it is found before anything depends on it), then
// the content is written and flushed, and the file takes its final name at
// once. One owner of the temporary file's descriptor; main flow only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/ownedFd.h"

// Whether a file may take the place of one that already has its name.
enum class Overwrite { kNever, kAllowed };

class PendingSecretFile {
 public:
  // Makes the temporary file "<path>.XXXXXX". Returns why it failed in
  // `failure`, and then the object holds nothing.
  PendingSecretFile(std::string path, std::string& failure);
  // Removes the temporary file unless it was published or kept.
  ~PendingSecretFile();
  PendingSecretFile(const PendingSecretFile&) = delete;
  PendingSecretFile& operator=(const PendingSecretFile&) = delete;

  // Writes `content`, flushes it, and gives it the final name: over an
  // existing file only when `overwrite` allows it (rename), else only while no file has
  // that name (link, which fails when one has appeared meanwhile). The
  // directory is flushed too. Returns why it failed, or nullopt. After a
  // failure past the write the temporary file is kept with the content, so
  // that nothing written is lost: temporaryPath() names it.
  std::optional<std::string> publish(std::string_view content, Overwrite overwrite);

  const std::string& temporaryPath() const { return temporary_; }

 private:
  std::string path_;
  std::string temporary_;
  OwnedFd fd_;
  bool keep_ = false;
};

// Overwrites `secret` with zeros in a way the compiler keeps, then empties it.
void wipeSecret(std::string& secret);
