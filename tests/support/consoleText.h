// The console bytes the relay writes, for building expected transcripts:
// coloured lines as the relay frames them, the banner it always opens with, the
// shape and messages of its log lines, and the body of a forwarded message.
#pragma once

#include <regex>
#include <string>
#include <string_view>

inline std::string colouredLine(std::string_view sgr, std::string_view text) {
  return "\x1b[" + std::string(sgr) + "m" + std::string(text) + "\n\x1b[0m";
}
inline std::string red(std::string_view t) { return colouredLine("31;1", t); }
inline std::string green(std::string_view t) { return colouredLine("32;1", t); }
inline std::string yellow(std::string_view t) { return colouredLine("33;1", t); }
inline std::string purple(std::string_view t) { return colouredLine("35;1", t); }
inline std::string cyan(std::string_view t) { return colouredLine("36;1", t); }

// Everything up to and including the Matrix heading.
inline std::string bannerThroughMatrixHeading() {
  return green("wrenrelay") + yellow("version: 0.1-dev") + green("bridge wrenrelay") +
         "configuring\n" + purple("------matrix------");
}

// `err` with the time stamp taken off each log line: the messages, each with
// its line feed. Anything that is no log line stays as it is, so that a
// comparison shows it.
inline std::string logMessages(std::string_view err) {
  static const std::regex stamp(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(std::string(err), stamp, "$1");
}

// One log line, and one or more: a time stamp, a message, a line feed.
inline const std::regex kLogLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n)");
inline const std::regex kLogLines(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n)+)");

// The body of the Matrix message a direct message becomes: its time in
// Twitter's classic form, then its sender's username and its text.
inline std::string forwardedBody(std::string_view classicTime, std::string_view sender,
                                 std::string_view text) {
  return "[NEW DM] - at " + std::string(classicTime) + "\n@" + std::string(sender) + ": " +
         std::string(text);
}
