// xChatKeys.json as wrenrelay-keys writes it, for every command that gives
// the account its keys (generate, unlock): whether one exists, and the last
// step, once the keys loaded and matched. Main flow only.
#pragma once

#include <string>
#include <string_view>

#include "platform/secretFile.h"
#include "twitter_api/xChatHelper.h"

// True, after a line saying so, when something has the key file's name and
// `overwrite` does not allow it: `command` then writes nothing.
bool keyFileInTheWay(Overwrite overwrite, std::string_view command);

// Writes `keys` through `file` (over an existing file only when `overwrite` allows it)
// and prints what became of them: written, with the version and the
// fingerprint of `publicKey`, or where they are instead. Returns 0 when the
// file took its name, else 1.
int publishKeyFile(PendingSecretFile& file, const XChatKeys& keys, Overwrite overwrite,
                   const std::string& publicKey);
