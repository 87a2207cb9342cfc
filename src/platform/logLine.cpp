#include "platform/logLine.h"

#include <cstdlib>

#include "platform/console.h"

std::string formatLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  size_t length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, length);
  line.append(message).push_back('\n');
  return line;
}

void logLine(std::string_view message) { writeErr(formatLogLine(std::time(nullptr), message)); }

void exitWith(std::string_view message) {
  logLine(message);
  std::exit(1);
}
