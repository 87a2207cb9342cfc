#include "platform/settingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/console.h"
#include "platform/logLine.h"
#include "platform/textFields.h"

namespace {

// Far above any real settings file, and a bound on what one may cost.
constexpr size_t kLargestSettingsFile = 1 << 20;
constexpr const char* kTooLarge = "larger than 1 MiB";

void reportFailure(std::string_view operation, const std::string& name, std::string_view reason) {
  std::string line = "error: ";
  line.append(operation).append(" ").append(name).append(": ").append(reason);
  writeLine(line);
}

// The open file's whole content, or why it is not read.
struct ReadOutcome {
  std::string content;
  std::optional<std::string> problem;
};

ReadOutcome readRegularFile(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return {{}, std::strerror(errno)};
  if (S_ISDIR(status.st_mode)) return {{}, std::strerror(EISDIR)};
  if (!S_ISREG(status.st_mode)) return {{}, "not a regular file"};
  if (static_cast<unsigned long long>(status.st_size) > kLargestSettingsFile) {
    return {{}, kTooLarge};
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {{}, std::strerror(errno)};
    if (got == 0) return {std::move(content), std::nullopt};
    content.append(buffer, static_cast<size_t>(got));
    // The file may have grown since fstat().
    if (content.size() > kLargestSettingsFile) return {{}, kTooLarge};
  }
}

// Opens and reads `name`; `operation` says which step failed.
ReadOutcome readNamedFile(const std::string& name, std::string_view& operation) {
  // O_NONBLOCK lets a FIFO open without waiting for a writer, so that it can
  // be refused; it changes nothing for a regular file.
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    operation = "open";
    return {{}, std::strerror(errno)};
  }
  operation = "read";
  ReadOutcome read = readRegularFile(fd);
  ::close(fd);
  return read;
}

}  // namespace

std::optional<std::string> settingsFileContent(const std::string& name) {
  std::string_view operation;
  ReadOutcome read = readNamedFile(name, operation);
  if (read.problem) return std::nullopt;
  return std::move(read.content);
}

std::string readSettingsFile(const std::string& name) {
  std::string_view operation;
  ReadOutcome read = readNamedFile(name, operation);
  if (read.problem) {
    reportFailure(operation, name, *read.problem);
    return {};
  }
  // Checked here so that both settings files say it the same way.
  if (std::optional<std::string> problem = jsonObjectProblem(read.content)) {
    logLine(name + " is not a JSON object, so it sets nothing: " + *problem);
  }
  return std::move(read.content);
}
