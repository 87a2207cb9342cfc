// Reading a small file whole without trusting what the name stands for: the
// one reader under the settings files and the state files. Only a regular
// file (symbolic links followed) within a size limit is read; a FIFO or a
// device is refused without waiting on it. Pure but for the file system;
// safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct SmallFileRead {
  bool read = false;     // `content` holds the whole file
  bool missing = false;  // open() said ENOENT (a dangling symbolic link too)
  std::string content;
  // When not read: "open", "read" or "check" (the caller's check refused the
  // file), and why ("Permission denied", "not a regular file", `tooLarge`, ...).
  std::string_view operation;
  std::string reason;
};

// What is wrong with an opened file's status for the caller, or nullopt.
using FileStatusCheck = std::function<std::optional<std::string>(const struct stat&)>;

// Reads `path` whole when it is a regular file of at most `largest` bytes;
// `tooLarge` is the reason given for a larger one. `check`, when given, is
// asked first about the status of the very file that was opened.
SmallFileRead readSmallFile(const std::string& path, size_t largest, std::string_view tooLarge,
                            const FileStatusCheck& check = {});
