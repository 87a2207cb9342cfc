#include "platform/console.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // Nothing sensible to do when the console is gone.
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

// The length of the well-formed UTF-8 sequence that `text` starts with, or 0
// (the byte ranges of Table 3-7 of the Unicode Standard).
size_t sequenceLength(std::string_view text) {
  auto byteAt = [text](size_t i) -> unsigned {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  unsigned lead = byteAt(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (byteAt(1) < low || byteAt(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byteAt(i) < 0x80 || byteAt(i) > 0xBF) return 0;
  }
  return length;
}

bool isControl(std::string_view character, bool keepLineBreaks) {
  auto lead = static_cast<unsigned char>(character[0]);
  if (character.size() == 1) {
    if (keepLineBreaks && (lead == '\n' || lead == '\t')) return false;
    return lead < 0x20 || (lead >= 0x7F && lead <= 0x9F);
  }
  return character.size() == 2 && lead == 0xC2 && static_cast<unsigned char>(character[1]) < 0xA0;
}

std::string withoutControls(std::string_view text, bool keepLineBreaks) {
  std::string safe;
  safe.reserve(text.size());
  while (!text.empty()) {
    // A byte that starts no well-formed sequence is taken alone.
    std::string_view character = text.substr(0, std::max<size_t>(sequenceLength(text), 1));
    safe.append(isControl(character, keepLineBreaks) ? kReplacement : character);
    text.remove_prefix(character.size());
  }
  return safe;
}

}  // namespace

void writeOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void writeLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  writeAll(STDOUT_FILENO, line);
}

void writeErr(std::string_view text) { writeAll(STDERR_FILENO, text); }

std::string consoleSafe(std::string_view text) { return withoutControls(text, true); }

std::string logSafe(std::string_view text) { return withoutControls(text, false); }
