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

// The same file read by the same rules without a word: nullopt when it
// cannot be read. For a stage that needs one setting before the file's own
// stage reads and reports it.
std::optional<std::string> settingsFileContent(const std::string& name);
