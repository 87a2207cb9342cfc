// `wrenrelay-keys unlock`: for an account whose X Chat keys are in X's
// secure key backup. What X documents does not let a program take the keys
// out of the backup (README, "Getting the keys"), so it checks what it can of
// the account's backup and says so. Writes nothing. Main flow only.
#pragma once

// Returns 1: the keys are not recovered.
int runUnlock();
