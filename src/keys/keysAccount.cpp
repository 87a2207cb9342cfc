/*
 * Builds the account record that the commands work from. openKeysAccount keeps a fixed order: the
 * settings, the lock and user tokens when an OAuth 2.0 client ID is set, the account's ID, then
 * its keys, which are requested by that ID. ownKeysOf turns one reply into the keys and the backup
 * together, so refreshPublicKeys replaces both from the same reply.
 */
#include "keys/keysAccount.h"

#include <openssl/evp.h>

#include "platform/base64.h"
#include "platform/console.h"
#include "platform/logLine.h"
#include "platform/stateFile.h"
#include "twitterConfigClient.h"
#include "twitter_api/accountRequest.h"
#include "xTokens.h"

namespace {

// The account's key records: every version X lists, and the backup
// configuration of the newest one's.
struct OwnKeys {
  std::vector<XChatPublicKey> keys;
  BackupConfig backup;
};

std::optional<OwnKeys> ownKeysOf(std::string_view body, std::string_view userId) {
  std::optional<std::vector<XChatPublicKey>> keys = parsePublicKeys(body, userId);
  if (!keys) return std::nullopt;
  const XChatPublicKey* newest = newestKey(*keys);
  // The newest record is found by a pointer into *keys, so its version is read here, before the
  // vector is moved out.
  BackupConfig backup = backupConfigOf(body, newest ? newest->publicKeyVersion : std::string());
  return OwnKeys{std::move(*keys), std::move(backup)};
}

}  // namespace

std::optional<std::string> refreshPublicKeys(KeysAccount& account) {
  ApiAnswer<OwnKeys> answer = sendApiRequest<OwnKeys>(
      account.client, publicKeysRequest(account.client, account.userId, true),
      [&](std::string_view body) { return ownKeysOf(body, account.userId); }, "a JSON object");
  // For the account's own ID, "not found" can only be about its keys.
  if (answer.status == 404) {
    // No keys is a valid result, not a failure: generate needs to get past this point. Clearing
    // also drops what an earlier call stored.
    account.keys.clear();
    account.backup = {};
    return std::nullopt;
  }
  // On failure the account keeps the keys and backup it had, since both are assigned only after
  // this check.
  if (answer.outcome != ApiOutcome::kAnswer) return failureWithCause(answer);
  account.keys = std::move(answer.body.keys);
  account.backup = std::move(answer.body.backup);
  return std::nullopt;
}

std::optional<KeysAccount> openKeysAccount() {
  if (!readTwitterConfig()) return std::nullopt;
  KeysAccount account{twitterClientFor(twitterConfig), {}, {}, {}, {}, {}};
  if (!twitterConfig.OAuth2ClientId.empty()) {
    // Renewing the tokens ends the pair before them, so only one program
    // may hold them at a time.
    StateLockAttempt lock = tryStateLock(kStateLockFileName);
    // Told apart from other lock failures because stopping the other program cures only this one.
    if (lock.heldElsewhere) {
      logLine(
          "the relay (or another wrenrelay-keys) runs in this directory and owns xTokens.json: "
          "stop it, then run wrenrelay-keys again");
      return std::nullopt;
    }
    if (!lock.lock) {
      logLine(lock.failure);
      return std::nullopt;
    }
    // Moved into the account so that the lock lasts as long as the returned record and not just
    // this block. It is in place before the tokens are attached.
    account.tokensLock = std::move(lock.lock);
    attachXUserTokens(account.client, twitterConfig);
  }

  ApiAnswer<AccountRecord> me = fetchOwnAccount(account.client);
  if (me.outcome != ApiOutcome::kAnswer) {
    logLine("the account check failed: " + failureWithCause(me));
    return std::nullopt;
  }
  account.userId = me.body.id;
  account.username = me.body.username;
  // An answer can be well formed and still carry no ID, and the key request below is made for that
  // ID.
  if (account.userId.empty()) {
    logLine("the account check failed: " + namesNoAccount(account.client));
    return std::nullopt;
  }
  if (std::optional<std::string> problem = refreshPublicKeys(account)) {
    logLine("reading the account's X Chat public keys failed: " + *problem);
    return std::nullopt;
  }
  return account;
}

std::string accountName(const KeysAccount& account) {
  return consoleSafe("@" + account.username + " (" + account.userId + ")");
}

std::string fingerprintNote(const std::string& publicKeyBase64) {
  std::optional<std::string> bytes = base64Decode(publicKeyBase64);
  // Here and on a digest failure the note is empty, so the line it is appended to simply ends
  // without a fingerprint.
  if (!bytes) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(bytes->data(), bytes->size(), digest, &digestLength, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  // SHA-256 gives 32 bytes, so the note ends in 64 hex digits.
  return ", public key fingerprint " +
         lowerHex(std::string_view(reinterpret_cast<const char*>(digest), digestLength));
}
