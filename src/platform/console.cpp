#include "platform/console.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/utf8.h"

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

bool isControl(std::string_view character, bool keepLineBreaks) {
  auto lead = static_cast<unsigned char>(character[0]);
  if (character.size() == 1) {
    if (keepLineBreaks && (lead == '\n' || lead == '\t')) return false;
    return lead < 0x20 || (lead >= 0x7F && lead <= 0x9F);
  }
  return character.size() == 2 && lead == 0xC2 && static_cast<unsigned char>(character[1]) < 0xA0;
}

bool isPlainAscii(char c, bool keepLineBreaks) {
  auto byte = static_cast<unsigned char>(c);
  return (byte >= 0x20 && byte < 0x7F) || (keepLineBreaks && (byte == '\n' || byte == '\t'));
}

std::string withoutControls(std::string_view text, bool keepLineBreaks) {
  std::string safe;
  safe.reserve(text.size());
  while (!text.empty()) {
    // Runs of printable ASCII, most of any text, are copied whole.
    size_t plain = 0;
    while (plain < text.size() && isPlainAscii(text[plain], keepLineBreaks)) ++plain;
    safe.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    // A byte that starts no well-formed sequence is taken alone.
    std::string_view character = text.substr(0, std::max<size_t>(utf8SequenceLength(text), 1));
    safe.append(isControl(character, keepLineBreaks) ? kReplacement : character);
    text.remove_prefix(character.size());
  }
  return safe;
}

}  // namespace

void writeOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void writeLine(std::string_view text) {
  // One write of the text and its line feed, without copying the text.
  char lineFeed = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&lineFeed, 1}};
  ssize_t written;
  do {
    written = ::writev(STDOUT_FILENO, parts, 2);
  } while (written < 0 && errno == EINTR);
  if (written < 0) return;
  // A short write leaves the rest to the ordinary loop.
  auto done = static_cast<size_t>(written);
  if (done <= text.size()) {
    writeAll(STDOUT_FILENO, text.substr(done));
    writeAll(STDOUT_FILENO, "\n");
  }
}

void writeErr(std::string_view text) { writeAll(STDERR_FILENO, text); }

std::string consoleSafe(std::string_view text) { return withoutControls(text, true); }

std::string logSafe(std::string_view text) { return withoutControls(text, false); }
