// Reading one secret line (a PIN) from standard input: from a terminal with
// echo off, the terminal's settings restored on every path (SIGINT, SIGTERM,
// SIGHUP and SIGQUIT included), or from a pipe. Main flow only, one read at a
// time: the signal handlers it sets while echo is off are process-wide.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The longest secret line taken, in bytes.
inline constexpr size_t kLongestSecretLine = 256;

bool standardInputIsTerminal();

// Writes `prompt` to standard output, reads one line from the terminal on
// standard input with echo off into `secret` (without its line end), and
// ends the prompt's line. Returns why it failed, or nullopt; an empty line
// or the end of input leaves `secret` empty.
std::optional<std::string> readHiddenLine(std::string_view prompt, std::string& secret);

// Reads one line from standard input into `secret`, without its line end.
std::optional<std::string> readPipedLine(std::string& secret);
