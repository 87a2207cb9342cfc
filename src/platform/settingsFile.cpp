#include "platform/settingsFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/console.h"

namespace {

void reportFailure(std::string_view operation, const std::string& name, int error) {
  std::string line = "error: ";
  line.append(operation).append(" ").append(name).append(": ").append(std::strerror(error));
  writeLine(line);
}

}  // namespace

std::string readSettingsFile(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reportFailure("open", name, errno);
    return {};
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      reportFailure("read", name, errno);
      content.clear();
      break;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return content;
}
