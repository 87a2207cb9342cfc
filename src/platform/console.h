// Standard output and standard error without buffering: every call is written
// at once, so plain and coloured prints and log lines keep program order.
// Safe from any thread; write failures are ignored on purpose. The *Safe
// functions are pure.
#pragma once

#include <string>
#include <string_view>

// Writes `text` to standard output as it is.
void writeOut(std::string_view text);

// Writes `text` and a line feed to standard output (a plain line).
void writeLine(std::string_view text);

// Writes `text` to standard error in one write.
void writeErr(std::string_view text);

// `text` fit to echo on a terminal: every C0 control other than line feed
// and tab, DEL, and every C1 control (U+0080-U+009F, and a byte 0x80-0x9F
// outside any UTF-8 sequence, which some terminals take as a C1 control)
// becomes U+FFFD, so outside data cannot move the cursor, retitle the window
// or overwrite lines. Everything else, invalid UTF-8 included, is kept byte
// for byte.
std::string consoleSafe(std::string_view text);

// As consoleSafe(), with line feeds and tabs replaced too: for outside text
// inside one log line.
std::string logSafe(std::string_view text);
