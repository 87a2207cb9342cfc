#include "keys/generateCommand.h"

#include "keys/keyFile.h"
#include "keys/keysAccount.h"
#include "keys/keysHelper.h"
#include "platform/console.h"
#include "platform/logLine.h"
#include "platform/secretFile.h"
#include "xChatKeyFile.h"

namespace {

// The version X gave the registered keys: the newest it lists for
// `publicKey` (a request sent again on a fresh connection may have
// registered them twice), else the one its answer named. Empty when X lists
// neither.
std::string registeredVersion(KeysAccount& account, const std::string& publicKey,
                              const std::string& answered) {
  if (refreshPublicKeys(account)) return answered;
  std::vector<XChatPublicKey> ours;
  for (const XChatPublicKey& key : account.keys) {
    if (key.publicKey == publicKey) ours.push_back(key);
  }
  const XChatPublicKey* newest = newestKey(ours);
  return newest != nullptr && !newest->publicKeyVersion.empty() ? newest->publicKeyVersion
                                                                : answered;
}

// Registers `generated`; returns the version X gave it, or empty after a
// line saying why X did not take it.
std::string registerKeys(KeysAccount& account, const GeneratedKeys& generated) {
  HttpRequest request = registerPublicKeyRequest(account.client, account.userId,
                                                 registrationBody(generated.registration));
  ApiAnswer<std::optional<RegistrationAnswer>> answer =
      sendApiRequest<std::optional<RegistrationAnswer>>(
          account.client, request,
          [](std::string_view body) { return std::make_optional(decodeRegistration(body)); },
          "a registration answer");
  std::string refused = "X did not register the new public keys: ";
  if (answer.status == 0) {
    // The registration may have arrived all the same: X then lists the key.
    std::string version = registeredVersion(account, generated.registration.publicKey, {});
    if (version.empty()) logLine(refused + answer.failure);
    return version;
  }
  if (answer.outcome != ApiOutcome::kAnswer) {
    logLine(refused + failureWithCause(answer));
    return {};
  }
  const std::optional<RegistrationAnswer>& registration = answer.body;
  if (registration && !registration->errorCode.empty()) {
    logLine(refused + "status " + std::to_string(answer.status) + ": " +
            logSafe(registration->errorCode));
    return {};
  }
  std::string version = registeredVersion(account, generated.registration.publicKey,
                                          registration ? registration->version : std::string());
  if (version.empty()) {
    logLine(refused + "its answer names no key version, and it lists no version for the new key");
  }
  return version;
}

int generate(Overwrite overwrite, XChatKeys& keys) {
  if (keyFileInTheWay(overwrite, "generate")) return 1;
  std::optional<KeysAccount> account = openKeysAccount();
  if (!account) return 1;
  writeLine("account: " + accountName(*account));
  if (const XChatPublicKey* newest = newestKey(account->keys)) {
    writeLine("X already lists X Chat public keys for the account (version " +
              newest->publicKeyVersion +
              "): new keys would leave its other X Chat clients with keys X no longer lists. "
              "Use the keys it has: see wrenrelay-keys unlock");
    return 1;
  }
  // Made before anything is registered: a directory that cannot take the
  // file must not leave X with keys nobody holds.
  std::string failure;
  PendingSecretFile file(kXChatKeysFileName, failure);
  if (!failure.empty()) {
    logLine("cannot write " + std::string(kXChatKeysFileName) + ": " + failure);
    return 1;
  }
  std::unique_ptr<XChatHelper> started = startKeysHelperOrLog();
  if (!started) return 1;
  XChatHelper& helper = *started;
  GeneratedKeys generated = helper.generate();
  if (!generated.reply.ok) {
    logLine("the Chat XDK made no keys: " + generated.reply.error);
    return 1;
  }
  keys.privateKeys = std::move(generated.privateKeys);
  keys.keyVersion = registerKeys(*account, generated);
  if (keys.keyVersion.empty()) {
    writeLine("nothing was written");
    return 1;
  }
  // The same check the relay makes at start: the XDK takes the keys and
  // they are the ones X lists.
  HelperReply loaded = helper.load(keys, account->userId, generated.registration.publicKey);
  helper.stop();
  if (!loaded.ok) {
    logLine("the new keys do not load: " + loaded.error + "; nothing was written");
    return 1;
  }
  return publishKeyFile(file, keys, overwrite, generated.registration.publicKey);
}

}  // namespace

int runGenerate(Overwrite overwrite) {
  XChatKeys keys;
  int status = generate(overwrite, keys);
  wipeSecret(keys.privateKeys);
  return status;
}
