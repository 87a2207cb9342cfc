// xChatKeys.json as wrenrelay-keys writes it, for every command that gives
// the account its keys (generate, unlock): whether one exists, and the last
// step, once the keys loaded and matched. Main flow only.
#pragma once

#include <string>
#include <string_view>

#include "platform/secretFile.h"
#include "twitter_api/xChatHelper.h"

// True, after a line saying so, when something has the key file's name and
// `replace` was not asked for: `command` then writes nothing.
bool keyFileInTheWay(bool replace, std::string_view command);

// Writes `keys` through `file` (over an existing file only when `replace`)
// and prints what became of them: written, with the version and the
// fingerprint of `publicKey`, or where they are instead. Returns 0 when the
// file took its name, else 1.
int publishKeyFile(PendingSecretFile& file, const XChatKeys& keys, bool replace,
                   const std::string& publicKey);
