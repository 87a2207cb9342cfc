// Starting the Chat XDK helper process for a wrenrelay-keys command: node
// from PATH and the helper script found from the program's own location.
// Main flow only.
#pragma once

#include <optional>
#include <string>

#include "twitter_api/xChatHelper.h"

// Starts `helper`. Returns the line saying what is missing and how to install
// it, or nullopt.
std::optional<std::string> startKeysHelper(XChatHelper& helper);
