// The program's only log destination: "YYYY/MM/DD hh:mm:ss message" and a line
// feed on standard error, in local time, one write per line; and the one way
// the program ends on a failure. Safe from any thread. Callers never pass a
// secret in `message`.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// Formats a log line for the moment `when` (local time), with its line feed.
std::string formatLogLine(std::time_t when, std::string_view message);

// Writes the log line for now to standard error.
void logLine(std::string_view message);

// Writes the log line, then ends the process with status 1.
[[noreturn]] void exitWith(std::string_view message);
