// Standard output and standard error without buffering: every call is written
// at once, so plain and coloured prints and log lines keep program order.
// Safe from any thread; write failures are ignored on purpose.
#pragma once

#include <string_view>

// Writes `text` to standard output as it is.
void writeOut(std::string_view text);

// Writes `text` and a line feed to standard output (a plain line).
void writeLine(std::string_view text);

// Writes `text` to standard error in one write.
void writeErr(std::string_view text);
