/*
 * Starts the helper in two ways: startKeysHelper returns the failure text for the caller to place,
 * while startKeysHelperOrLog logs it and passes on only the pointer.
 */
#include "keys/keysHelper.h"

#include <string>

#include "platform/logLine.h"

StartedHelper startKeysHelper() {
  return startInstalledHelper("Node.js is not installed: wrenrelay-keys needs Node.js " +
                              std::to_string(kOldestNodeMajor) +
                              " or newer for X's Chat XDK (on Debian: apt-get install nodejs)");
}

std::unique_ptr<XChatHelper> startKeysHelperOrLog() {
  StartedHelper started = startKeysHelper();
  if (!started.failure.empty()) logLine(started.failure);
  return std::move(started.helper);
}
