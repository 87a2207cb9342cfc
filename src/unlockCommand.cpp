#include "unlockCommand.h"

#include "keysAccount.h"
#include "platform/console.h"

int runUnlock() {
  std::optional<KeysAccount> account = openKeysAccount();
  if (!account) return 1;
  writeLine("account: " + accountName(*account));
  const XChatPublicKey* newest = newestKey(account->keys);
  if (newest == nullptr) {
    writeLine(
        "X lists no X Chat public keys for the account, so there is nothing to recover: "
        "wrenrelay-keys generate makes its keys");
    return 1;
  }
  if (!account->backup.present) {
    writeLine("the account's key record (version " + newest->publicKeyVersion +
              ") holds no secure key backup configuration: the keys were not backed up with a "
              "PIN, so only the app that made them holds them; nothing was written");
    return 1;
  }
  std::string backup = "secure key backup: configured for keys version " + newest->publicKeyVersion;
  if (account->backup.maxGuessCount) {
    backup += ", " + std::to_string(*account->backup.maxGuessCount) +
              " wrong PINs allowed before it locks";
  }
  writeLine(backup);
  // The PIN is not asked for: nothing here could use it.
  writeLine(
      "wrenrelay-keys cannot recover the keys from the backup: X's Chat XDK for Node.js "
      "keeps recovered keys inside itself, and what the backup needs besides the PIN is not "
      "documented; nothing was written (README: Getting the keys)");
  return 1;
}
