// `wrenrelay-keys status`: the account, the X Chat public keys X lists for
// it, whether the relay's X Activity API subscription exists (for the x_chat
// intake with the stream), and whether xChatKeys.json exists and holds them.
// Reads only. Main flow only.
#pragma once

// Prints what it found and, unless the file matches, one line on what to do.
// Returns 0 when the file matches, else 1.
int runStatus();
