/*
 * Compares the key file with what X lists and stops at the first finding that settles the result.
 * status() prints the account, the newest key and, for a relay on the stream, the subscription,
 * and then reads the file. It starts the helper, through checkKeys, only when the file is usable
 * and X lists a key. Only a match returns 0. runStatus owns the file's contents, so it can wipe
 * the private keys whichever way status() returned.
 */
#include "keys/statusCommand.h"

#include "keys/keysAccount.h"
#include "keys/keysHelper.h"
#include "keys/subscriptionCommand.h"
#include "platform/console.h"
#include "platform/decimalNumber.h"
#include "platform/secretFile.h"
#include "twitterConfigClient.h"
#include "twitter_api/dmEvents.h"
#include "xChatKeyFile.h"

namespace {

// The record X lists under the file's key version, found as the relay finds
// it (versions compare as numbers), or null.
const XChatPublicKey* recordOfVersion(const KeysAccount& account, const std::string& version) {
  // The loop does not stop at a match, so of several records with the same number the last one
  // listed is taken. The result points into account.keys and holds only while that list is
  // unchanged.
  const XChatPublicKey* found = nullptr;
  for (const XChatPublicKey& key : account.keys) {
    if (decimalUint64(key.publicKeyVersion) == decimalUint64(version)) found = &key;
  }
  return found;
}

// Whether the file's keys load into the XDK and are the ones X lists under
// their version, as the relay checks at start.
struct KeyCheck {
  // Stays null unless the load succeeded. It points into the account's keys, so the account must
  // outlive the check.
  const XChatPublicKey* registered = nullptr;  // the record they match
  std::string mismatch;                        // why they do not
  std::string unchecked;                       // why they could not be checked
};

KeyCheck checkKeys(const KeysAccount& account, const XChatKeys& keys) {
  KeyCheck check;
  const XChatPublicKey* record = recordOfVersion(account, keys.keyVersion);
  // Without a record there is no public key to load against, so the helper is not started.
  if (record == nullptr) {
    check.mismatch = "X lists no public key under its key_version " + consoleSafe(keys.keyVersion);
    return check;
  }
  StartedHelper started = startKeysHelper();
  if (!started.failure.empty()) {
    // A helper that did not start says nothing about the keys. Kept apart from a mismatch, it does
    // not lead to the advice to replace the file.
    check.unchecked = started.failure;
    return check;
  }
  HelperReply loaded = started.helper->load(keys, account.userId, record->publicKey);
  started.helper->stop();
  if (loaded.ok) {
    check.registered = record;
  } else {
    check.mismatch = loaded.error;
  }
  return check;
}

// What the account's own key record says of its secure key backup.
std::string backupLine(const BackupConfig& backup) {
  if (!backup.present) return "secure key backup: none in X's key record";
  // The number is the limit in X's record, or the default when the record names none; it is not
  // how many tries are left.
  return "secure key backup: configured, " +
         std::to_string(backup.maxGuessCount.value_or(kDefaultMaxGuessCount)) +
         " wrong PINs allowed before it deletes the keys for every device of the account";
}

int status(KeyFileRead& file) {
  std::optional<KeysAccount> account = openKeysAccount();
  if (!account) return 1;
  writeLine("account: " + accountName(*account));
  const XChatPublicKey* newest = newestKey(account->keys);
  if (newest == nullptr) {
    writeLine("X Chat public keys at X: none");
  } else {
    writeLine("X Chat public keys at X: version " + newest->publicKeyVersion +
              fingerprintNote(newest->publicKey));
    writeLine(backupLine(account->backup));
  }
  // Only a relay set to hear of X Chat messages on the stream subscribes.
  if (twitterConfig.Intake == TwitterIntake::kXChat &&
      twitterConfig.Delivery == XChatDelivery::kStream) {
    writeLine(subscriptionStatusLine(*account));
  }
  // Read into the caller's object, so the private keys are wiped there after any of the returns
  // below.
  file = readKeyFile();
  std::string fileName(kXChatKeysFileName);
  if (file.missing) {
    writeLine(fileName + ": none");
    // The advice depends on what X has: no key listed means new ones can be made, a key with a
    // backup can be recovered, and for a key without a backup no command here helps.
    if (newest == nullptr) {
      writeLine("next: wrenrelay-keys generate makes the account's X Chat keys and this file");
    } else if (account->backup.present) {
      writeLine(
          "next: the account already uses X Chat, so its keys are in X's secure key backup: "
          "wrenrelay-keys unlock recovers them with the account's PIN (README, \"Getting the "
          "keys\")");
    } else {
      writeLine(
          "next: the account already uses X Chat, and X holds no backup of its keys: only the "
          "app that made them has them (README, \"Getting the keys\")");
    }
    return 1;
  }
  if (!file.failure.empty()) {
    writeLine(fileName + ": cannot be used: " + file.failure);
    return 1;
  }
  // Unlock needs a key listed at X, so only generate can help here. It needs --replace because the
  // file already exists.
  if (newest == nullptr) {
    writeLine(fileName + ": holds keys X does not list for the account");
    writeLine("next: wrenrelay-keys generate --replace makes and registers new keys");
    return 1;
  }
  KeyCheck check = checkKeys(*account, file.keys);
  if (!check.unchecked.empty()) {
    writeLine(fileName + ": cannot be checked: " + check.unchecked);
    return 1;
  }
  if (!check.mismatch.empty()) {
    writeLine(fileName + ": does not match the keys X lists: " + check.mismatch);
    writeLine(
        "next: wrenrelay-keys unlock --replace puts the account's keys from X's secure key "
        "backup in its place (README, \"Getting the keys\")");
    return 1;
  }
  const XChatPublicKey* registered = check.registered;
  std::string matches =
      fileName + ": matches the keys X lists (version " + registered->publicKeyVersion + ")";
  // Two records can share a number, so a different pointer alone does not mean a newer key. With a
  // file at version 5 and X listing 5 and 7, the note is added; with two records of version 5 it
  // is not.
  if (newest != registered &&
      decimalUint64(newest->publicKeyVersion) > decimalUint64(registered->publicKeyVersion)) {
    matches += "; X lists a newer version too, which the account's other X Chat clients may use";
  }
  writeLine(matches);
  return 0;
}

}  // namespace

int runStatus() {
  KeyFileRead file;
  int result = status(file);
  wipeSecret(file.keys.privateKeys);
  return result;
}
