#include "keys/keysHelper.h"

#include <vector>

#include "platform/childProcess.h"

std::optional<std::string> startKeysHelper(XChatHelper& helper) {
  std::vector<std::string> tried;
  std::optional<std::string> script = findHelperScript(tried);
  if (!script) {
    std::string line = "the X Chat helper is not installed: none of";
    for (const std::string& path : tried) line += " " + path;
    return line + " exists (make install puts it beside the program)";
  }
  std::optional<std::string> node = findOnPath("node");
  if (!node) {
    return "Node.js is not installed: wrenrelay-keys needs Node.js " +
           std::to_string(kOldestNodeMajor) +
           " or newer for X's Chat XDK (on Debian: apt-get install nodejs)";
  }
  return helper.start(*node, *script);
}
