// The steps that the state and secret files share when they replace a file:
// whole writes, failure texts that name the file, and flushing the directory
// that holds it. Free functions without state; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// "<operation> <name>: <strerror(error)>".
std::string fileFailure(std::string_view operation, const std::string& name, int error);

// Writes all of `content` to `fd`, resuming after EINTR; false with errno set.
bool writeAll(int fd, std::string_view content);

// Flushes the directory that holds `path`, so that a rename into it lasts.
// Returns why it failed, or nullopt.
std::optional<std::string> syncDirectoryOf(const std::string& path);
