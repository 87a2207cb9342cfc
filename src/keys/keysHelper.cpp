#include "keys/keysHelper.h"

#include <string>

StartedHelper startKeysHelper() {
  return startInstalledHelper("Node.js is not installed: wrenrelay-keys needs Node.js " +
                              std::to_string(kOldestNodeMajor) +
                              " or newer for X's Chat XDK (on Debian: apt-get install nodejs)");
}
