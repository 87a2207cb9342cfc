// `wrenrelay-keys unsubscribe`, and the subscription line of `status`: the
// relay's X Activity API subscription (chat.received for the account, tag
// "wrenrelay"), looked up and removed with the app token. Main flow only.
#pragma once

#include <string>

#include "keys/keysAccount.h"

// One line on whether the relay's subscription exists.
std::string subscriptionStatusLine(const KeysAccount& account);

// Removes the relay's subscription; 0 when it is gone (or there was none),
// 1 after one line saying why not.
int runUnsubscribe();
