#include "keys/keysAccount.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "platform/console.h"
#include "platform/jsonText.h"
#include "platform/logLine.h"
#include "platform/stateFile.h"
#include "platform/textFields.h"
#include "twitterConfigClient.h"
#include "twitter_api/accountRequest.h"
#include "twitter_api/errorAnswer.h"
#include "xTokens.h"

namespace {

std::string addressOf(const HttpRequest& request) {
  return request.method + " " + redactedUrl(request.url.substr(0, request.url.find('?')));
}

}  // namespace

std::optional<std::string> exchangeProblem(const HttpRequest& request, const HttpResult& result) {
  if (!result.response) return result.failure;
  long status = result.response->status;
  if (status >= 200 && status <= 299) return std::nullopt;
  std::string reason = addressOf(request) + ": " + failedExchangeReason(result);
  if (status == 401 || status == 403) {
    reason +=
        " (are the tokens in twitterConfig.json this account's, and does the app have "
        "\"Read, write and Direct Messages\" permission?)";
  }
  return reason;
}

std::optional<std::string> refreshPublicKeys(KeysAccount& account) {
  HttpRequest request = publicKeysRequest(account.client, account.userId, true);
  HttpResult result = sendSigned(account.client, request);
  // For the account's own ID, "not found" can only be about its keys.
  if (result.response && result.response->status == 404) {
    account.keys.clear();
    account.backup = {};
    return std::nullopt;
  }
  if (std::optional<std::string> problem = exchangeProblem(request, result)) return problem;
  std::optional<std::vector<XChatPublicKey>> keys =
      parsePublicKeys(result.response->body, account.userId);
  if (!keys) return addressOf(request) + ": the answer is not a JSON object";
  account.keys = std::move(*keys);
  const XChatPublicKey* newest = newestKey(account.keys);
  account.backup =
      backupConfigOf(result.response->body, newest ? newest->publicKeyVersion : std::string());
  return std::nullopt;
}

std::optional<KeysAccount> openKeysAccount() {
  if (!readTwitterConfig()) return std::nullopt;
  KeysAccount account{twitterClientFor(twitterConfig), {}, {}, {}, {}, {}};
  if (!twitterConfig.OAuth2ClientId.empty()) {
    // Renewing the tokens ends the pair before them, so only one program
    // may hold them at a time.
    StateLockAttempt lock = tryStateLock(kStateLockFileName);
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
    account.tokensLock = std::move(lock.lock);
    attachXUserTokens(account.client, twitterConfig);
  }

  HttpRequest request = usersMeRequest(account.client);
  HttpResult result = sendSigned(account.client, request);
  if (std::optional<std::string> problem = exchangeProblem(request, result)) {
    logLine("the account check failed: " + *problem);
    return std::nullopt;
  }
  nlohmann::ordered_json answer = parseRepairingJson(result.response->body);
  auto data = answer.is_object() ? answer.find("data") : answer.end();
  if (data != answer.end()) {
    decodeParsedTextFields(*data, {{"id", &account.userId}, {"username", &account.username}});
  }
  if (account.userId.empty()) {
    logLine("the account check failed: " + addressOf(request) + ": the answer names no account");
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
  std::string bytes(publicKeyBase64.size() / 4 * 3 + 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                               reinterpret_cast<const unsigned char*>(publicKeyBase64.data()),
                               static_cast<int>(publicKeyBase64.size()));
  if (length < 0 || publicKeyBase64.empty()) return {};
  // EVP_DecodeBlock() counts the padding as bytes of zeros.
  size_t size = static_cast<size_t>(length);
  for (size_t i = publicKeyBase64.size(); i > 0 && publicKeyBase64[i - 1] == '='; --i) --size;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(bytes.data(), size, digest, &digestLength, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < digestLength; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return ", public key fingerprint " + hex;
}
