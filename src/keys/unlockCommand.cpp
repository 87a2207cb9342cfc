/*
 * Recovers the account's keys from X's secure key backup with a PIN and writes them to the key
 * file. A wrong PIN spends one of a limited number of tries, so unlock() first settles all it can
 * without one: the input, the existing file, the account, the backup record, the helper and the
 * temporary file. recover() then runs once, and its keys must load against X's public key before
 * publishKeyFile is called. runUnlock owns the PIN and the keys and wipes both on every return.
 */
#include "keys/unlockCommand.h"

#include <map>

#include "keys/keyFile.h"
#include "keys/keysAccount.h"
#include "keys/keysHelper.h"
#include "platform/console.h"
#include "platform/logLine.h"
#include "platform/secretInput.h"
#include "xChatKeyFile.h"

namespace {

const std::string kNothingWritten = "; nothing was written";

std::string triesLeft(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " try remains" : " tries remain");
}

// The line for a recovery that gave no keys: one per case of the backup.
std::string recoveryFailureLine(const RecoveredKeys& recovered) {
  const std::string& code = recovered.reply.code;
  // A wrong PIN has three forms: count unknown, none left and some left. The optional is tested
  // before it is read. With 1 remaining the line says "1 try remains", with 3 "3 tries remain".
  if (code == "invalid_pin") {
    if (!recovered.guessesRemaining) return "wrong PIN" + kNothingWritten;
    if (*recovered.guessesRemaining == 0) {
      return "wrong PIN, and no tries remain: X's secure key backup has deleted the account's "
             "keys for every device" +
             kNothingWritten;
    }
    return "wrong PIN: " + triesLeft(*recovered.guessesRemaining) +
           " before X's secure key backup deletes the account's keys for every device" +
           kNothingWritten;
  }
  // These codes have a fixed wording that does not use the helper's own error text. The map is
  // built once, on the first call that gets here.
  static const std::map<std::string, std::string> lines = {
      {"invalid_auth",
       "a backup realm refused the token from X's key record (those tokens expire): run "
       "wrenrelay-keys unlock again"},
      {"upgrade_required",
       "the backup answered \"upgrade required\": its realms need a newer juicebox-sdk than "
       "the X Chat helper has"},
      {"rate_limited", "the backup is rate limited: run wrenrelay-keys unlock again later"},
      {"not_registered", "the backup holds no keys for the account (not registered)"},
      {"transient",
       "the backup realms could not be reached, or failed to answer: run wrenrelay-keys unlock "
       "again later"},
      {"timeout",
       "the backup realms did not answer in time: run wrenrelay-keys unlock again later"},
      {"not_a_key_export",
       "the secret recovered from the backup is not a Chat XDK key export: the Chat XDK refuses "
       "it"},
  };
  auto line = lines.find(code);
  if (line != lines.end()) return line->second + kNothingWritten;
  // Handled outside the map because its line includes the helper's error text. A code not named
  // anywhere here falls through to the general line below, which includes that text too.
  if (code == "no_configuration") {
    return "the account's secure key backup configuration cannot be used: " +
           recovered.reply.error + kNothingWritten;
  }
  return "recovering the keys failed: " + recovered.reply.error + kNothingWritten;
}

// The PIN, from the terminal or the pipe; empty after a line saying why.
void askPin(PinSource source, std::string& pin) {
  // Both readers fill pin in place and return a reason only when they fail.
  std::optional<std::string> failure = source == PinSource::kStandardInput
                                           ? readPipedLine(pin)
                                           : readHiddenLine("X Chat PIN: ", pin);
  if (failure) {
    // unlock() learns of a failure only from an empty pin, so nothing a failed read left in it may
    // stay.
    wipeSecret(pin);
    writeLine(*failure + ": nothing was asked of the backup");
  } else if (pin.empty()) {
    writeLine("no PIN was given: nothing was asked of the backup");
  }
}

int unlock(Overwrite overwrite, PinSource source, std::string& pin, XChatKeys& keys) {
  // With --pin-stdin the source is standard input, so this check is passed over and a pipe is
  // accepted.
  if (source == PinSource::kTerminal && !standardInputIsTerminal()) {
    writeLine(
        "standard input is not a terminal: unlock reads the PIN from a terminal with echo off, "
        "or one line of standard input with --pin-stdin");
    return 1;
  }
  if (keyFileInTheWay(overwrite, "unlock")) return 1;
  std::optional<KeysAccount> account = openKeysAccount();
  if (!account) return 1;
  writeLine("account: " + accountName(*account));
  // Points into account->keys, which nothing below changes, so it stays valid through to
  // publishKeyFile.
  const XChatPublicKey* newest = newestKey(account->keys);
  if (newest == nullptr) {
    writeLine(
        "X lists no X Chat public keys for the account, so there is nothing to recover: "
        "wrenrelay-keys generate makes its keys");
    return 1;
  }
  const BackupConfig& backup = account->backup;
  if (!backup.present) {
    writeLine("the account's key record (version " + newest->publicKeyVersion +
              ") holds no secure key backup configuration: the keys were not backed up with a "
              "PIN, so only the app that made them holds them; nothing was written");
    return 1;
  }
  // This is the limit set in the record, not the tries left now; a count of those comes only with
  // the reply to a wrong PIN.
  std::uint64_t allowed = backup.maxGuessCount.value_or(kDefaultMaxGuessCount);
  writeLine("secure key backup: configured for keys version " + newest->publicKeyVersion + ", " +
            std::to_string(allowed) + " wrong PINs allowed before it locks");
  writeLine(
      "each wrong PIN spends one of them, and once they are spent X's backup deletes the keys "
      "for every device of the account; this run takes one PIN");
  // A record can have a backup and still lack the one form that recover() is given, so present
  // alone is not enough to go on.
  if (backup.juiceboxConfig.empty()) {
    writeLine(
        "the record holds only the older form of the backup configuration (token_map), which "
        "wrenrelay-keys cannot use" +
        kNothingWritten);
    return 1;
  }
  // Started before the prompt, so a missing Node.js shows up before the owner types a PIN.
  std::unique_ptr<XChatHelper> started = startKeysHelperOrLog();
  if (!started) return 1;
  XChatHelper& helper = *started;
  askPin(source, pin);
  // askPin has already printed the reason.
  if (pin.empty()) return 1;
  // Made before the backup is asked, so that a directory that cannot take
  // the file does not cost a try; and after the PIN, so that an interrupted
  // prompt leaves no temporary file.
  std::string failure;
  PendingSecretFile file(kXChatKeysFileName, failure);
  if (!failure.empty()) {
    logLine("cannot write " + std::string(kXChatKeysFileName) + ": " + failure +
            "; nothing was asked of the backup");
    return 1;
  }
  RecoveredKeys recovered = helper.recover(pin, backup.juiceboxConfig, newest->publicKeyVersion);
  // The single try is over, so the PIN is not kept for the load and the write. The wipe in
  // runUnlock covers the returns before this point.
  wipeSecret(pin);
  if (!recovered.reply.ok) {
    writeLine(recoveryFailureLine(recovered));
    return 1;
  }
  keys.privateKeys = std::move(recovered.privateKeys);
  // The version the backup was asked for, so the file names the same record whose public key the
  // load below checks against.
  keys.keyVersion = newest->publicKeyVersion;
  // The same check the relay makes at start.
  HelperReply loaded = helper.load(keys, account->userId, newest->publicKey);
  helper.stop();
  if (!loaded.ok) {
    // A mismatch means the keys belong to another public key than the one X lists; any other code
    // means the XDK did not take them at all. Either way the return comes before publishKeyFile,
    // so the key file is left as it was.
    writeLine(loaded.code == kKeysMismatch
                  ? "the keys recovered from the backup do not match the public key X lists "
                    "for the account (version " +
                        newest->publicKeyVersion + ")" + kNothingWritten
                  : "the Chat XDK refuses the keys recovered from the backup: " + loaded.error +
                        kNothingWritten);
    return 1;
  }
  writeLine("the keys recovered from the backup match the public key X lists");
  return publishKeyFile(file, keys, overwrite, newest->publicKey);
}

}  // namespace

int runUnlock(Overwrite overwrite, PinSource source) {
  std::string pin;
  XChatKeys keys;
  // The status is held until both wipes are done. Passing pin and keys by reference lets one place
  // clean up after all the returns in unlock().
  int status = unlock(overwrite, source, pin, keys);
  wipeSecret(pin);
  wipeSecret(keys.privateKeys);
  return status;
}
