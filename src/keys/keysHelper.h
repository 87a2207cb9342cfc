// Starting the Chat XDK helper process for a wrenrelay-keys command, with the
// command's own words for a missing Node.js. Main flow only.
#pragma once

#include "twitter_api/xChatHelper.h"

// The started helper, or the line saying what is missing and how to install it.
StartedHelper startKeysHelper();
// startKeysHelper() for a command that cannot go on without it: the helper,
// or nullptr after its failure was logged.
std::unique_ptr<XChatHelper> startKeysHelperOrLog();
