// Reading a settings file whole from the working directory. Main flow only
// (it prints).
#pragma once

#include <optional>
#include <string>

// Returns the content of the file `name`. When it cannot be read, writes the
// plain line "error: " and a description naming the file and the reason, and
// returns empty content. Only a regular file of at most 1 MiB is read: a
// FIFO or a device is refused without waiting on it, a larger file without
// reading it. Content that was read but is not one JSON object is returned
// all the same, after one log line naming the file and why (never quoting
// the content).
std::string readSettingsFile(const std::string& name);

// A settings file read without a word yet, for a stage that needs its
// content before the place where the relay reports on it.
struct SettingsFileRead {
  std::string name;
  std::string content;                     // empty when it could not be read
  std::optional<std::string> failure;      // the "error: " line's description
  std::optional<std::string> notAnObject;  // why the content read is no JSON object
};

// Reads the file `name` as readSettingsFile() does, but prints nothing.
SettingsFileRead loadSettingsFile(const std::string& name);

// Writes what readSettingsFile() would have written about `file`, and
// returns its content.
std::string reportSettingsFile(SettingsFileRead file);
