// `wrenrelay-keys unlock`: for an account whose X Chat keys are in X's secure
// key backup, recovers them with the account's PIN (once per run: each wrong
// PIN spends one of the backup's allowance), checks them against the public
// key X lists, and writes xChatKeys.json as generate does. Main flow only.
#pragma once

#include "platform/secretFile.h"

// Where the PIN comes from: the terminal, with echo off, or one line of
// standard input (--pin-stdin, for scripts).
enum class PinSource { kTerminal, kStandardInput };

// Reads the PIN from `source`; writes over an existing xChatKeys.json only
// when `overwrite` allows it. Returns 0 when the file was written, else 1
// (nothing written).
int runUnlock(Overwrite overwrite, PinSource source);
