#include "platform/settingsFile.h"

#include <optional>

#include "platform/console.h"
#include "platform/logLine.h"
#include "platform/smallFile.h"
#include "platform/textFields.h"

namespace {

// Far above any real settings file, and a bound on what one may cost.
constexpr size_t kLargestSettingsFile = 1 << 20;

}  // namespace

SettingsFileRead loadSettingsFile(const std::string& name) {
  SettingsFileRead file{name, {}, std::nullopt, std::nullopt};
  SmallFileRead read = readSmallFile(name, kLargestSettingsFile, "larger than 1 MiB");
  if (!read.read) {
    file.failure = std::string(read.operation) + " " + name + ": " + read.reason;
    return file;
  }
  file.notAnObject = jsonObjectProblem(read.content);
  file.content = std::move(read.content);
  return file;
}

std::string reportSettingsFile(SettingsFileRead file) {
  if (file.failure) writeLine("error: " + *file.failure);
  // Checked here so that both settings files say it the same way.
  if (file.notAnObject) {
    logLine(file.name + " is not a JSON object, so it sets nothing: " + *file.notAnObject);
  }
  return std::move(file.content);
}

std::string readSettingsFile(const std::string& name) {
  return reportSettingsFile(loadSettingsFile(name));
}
