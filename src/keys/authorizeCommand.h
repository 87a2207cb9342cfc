// `wrenrelay-keys authorize`: OAuth 2.0 authorization with PKCE (S256) for
// an app without OAuth 1.0a. Prints the authorization address, reads back the
// redirect address the owner pastes, checks its state, exchanges the code at
// once and saves the tokens in xTokens.json under the state directory's lock.
// Main flow only: it reads standard input and writes the console.
#pragma once

#include "twitterConfigClient.h"

// Runs the command for `config` in the working directory; returns the exit
// status (0 when xTokens.json was written). The pasted address is read
// without echo when standard input is a terminal.
int runAuthorize(const TwitterConfig& config);
