#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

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

}  // namespace

void writeOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void writeLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  writeAll(STDOUT_FILENO, line);
}

void writeErr(std::string_view text) { writeAll(STDERR_FILENO, text); }
