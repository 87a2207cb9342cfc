// `wrenrelay-keys generate`: for an account without registered X Chat keys,
// makes the key pairs with X's Chat XDK, registers the public keys, and
// writes xChatKeys.json once X accepted them. Main flow only.
#pragma once

#include "platform/secretFile.h"

// Writes over an existing xChatKeys.json only when `overwrite` allows it. Returns 0 when
// the file was written, else 1 (with nothing written).
int runGenerate(Overwrite overwrite);
