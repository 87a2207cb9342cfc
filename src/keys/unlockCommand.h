// `wrenrelay-keys unlock`: for an account whose X Chat keys are in X's secure
// key backup, recovers them with the account's PIN (once per run: each wrong
// PIN spends one of the backup's allowance), checks them against the public
// key X lists, and writes xChatKeys.json as generate does. Main flow only.
#pragma once

// Reads the PIN from the terminal with echo off, or with `pinFromStdin` one
// line of standard input; writes over an existing xChatKeys.json only when
// `replace`. Returns 0 when the file was written, else 1 (nothing written).
int runUnlock(bool replace, bool pinFromStdin);
