// What every wrenrelay-keys command starts from: the settings of
// twitterConfig.json, the account they sign for (2/users/me) and the X Chat
// public keys X lists for it (2/users/{id}/public_keys). Main flow only; each
// step prints its own failure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/stateFile.h"
#include "twitter_api/apiAnswer.h"
#include "twitter_api/keyRegistration.h"
#include "twitter_api/twitterClient.h"
#include "twitter_api/xChatApi.h"

struct KeysAccount {
  TwitterClient client;
  // With OAuth 2.0 user tokens: the directory's lock, held while the client
  // may renew the tokens the relay shares.
  std::optional<StateLock> tokensLock;
  std::string userId;
  std::string username;
  std::vector<XChatPublicKey> keys;  // every version X lists
  BackupConfig backup;               // of the newest version's record
};

// Reads twitterConfig.json and asks X who the account is and which public
// keys it has, with OAuth 2.0 user tokens when "oauth2_client_id" is set
// (under the directory's lock, which a running relay holds). nullopt, after
// one line saying why, when any step fails.
std::optional<KeysAccount> openKeysAccount();

// Asks X again for the account's public keys into `account`. Returns why it
// failed, or nullopt.
std::optional<std::string> refreshPublicKeys(KeysAccount& account);

// What X refusing the credentials most likely means for these commands.
inline constexpr const char* kRefusalCause =
    " (are the tokens in twitterConfig.json this account's, and does the app have "
    "\"Read, write and Direct Messages\" permission?)";

// The answer's failure for a log line, and for 401 or 403 the likely cause.
template <typename Body>
std::string failureWithCause(const ApiAnswer<Body>& answer) {
  return answer.failure + (answer.outcome == ApiOutcome::kRefused ? kRefusalCause : "");
}

// "@username (ID)" for the console, the username console-safe.
std::string accountName(const KeysAccount& account);

// ", public key fingerprint <hex>": the SHA-256 of a base64 public key, to
// compare by eye. Empty when the key is not base64.
std::string fingerprintNote(const std::string& publicKeyBase64);
