// A small file of state the relay keeps between runs: read whole, and replaced
// atomically so that a crash at any moment leaves the old content or the new,
// never a mixture. Main flow only; one writer per file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct StateFileRead {
  bool exists = false;
  std::string content;  // when it exists and could be read
  std::string failure;  // why it exists but could not be read; empty otherwise
};

// Reads `path` whole. A missing file is no failure: `exists` is false.
StateFileRead readStateFile(const std::string& path);

// Replaces `path` with `content`, readable and writable by the owner only: a
// temporary file in the same directory is written and flushed to disk, renamed
// over `path`, and the directory is flushed too. Returns why it failed (then
// the old file, if any, is untouched), or nullopt.
std::optional<std::string> replaceStateFile(const std::string& path, std::string_view content);
