#include "statusCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "keysAccount.h"
#include "keysHelper.h"
#include "platform/console.h"
#include "platform/logLine.h"
#include "platform/secretFile.h"
#include "platform/stateFile.h"

namespace {

// What xChatKeys.json holds, or why it cannot be used.
struct KeyFile {
  bool exists = false;
  XChatKeys keys;
  std::string problem;
};

KeyFile readKeyFile() {
  KeyFile file;
  struct stat status {};
  if (::lstat(kKeyFileName, &status) != 0) {
    file.exists = errno != ENOENT;
    if (file.exists) file.problem = std::strerror(errno);
    return file;
  }
  file.exists = true;
  if (!S_ISREG(status.st_mode)) {
    file.problem = "not a regular file";
  } else if ((status.st_mode & 077) != 0) {
    file.problem = "group or others may read it (chmod 600 " + std::string(kKeyFileName) + ")";
  } else if (status.st_uid != ::geteuid()) {
    file.problem = "another user owns it";
  }
  if (!file.problem.empty()) return file;
  StateFileRead read = readStateFile(kKeyFileName);
  if (!read.failure.empty()) {
    file.problem = read.failure;
    return file;
  }
  nlohmann::json content = nlohmann::json::parse(read.content, nullptr, false);
  wipeSecret(read.content);
  auto text = [&content](const char* key) {
    auto found = content.is_object() ? content.find(key) : content.end();
    return found != content.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  file.keys.privateKeys = text("private_keys");
  file.keys.keyVersion = text("key_version");
  if (file.keys.privateKeys.empty() || file.keys.keyVersion.empty()) {
    file.problem = "it does not hold \"private_keys\" and \"key_version\"";
  }
  return file;
}

// Whether the file's keys load into the XDK and are the registered ones;
// the line saying why not, or empty.
std::string keysMismatch(const KeysAccount& account, const XChatPublicKey& registered,
                         const XChatKeys& keys) {
  if (keys.keyVersion != registered.publicKeyVersion) {
    return "it holds keys version " + consoleSafe(keys.keyVersion) + ", X lists version " +
           registered.publicKeyVersion;
  }
  XChatHelper helper;
  if (std::optional<std::string> problem = startKeysHelper(helper)) return *problem;
  HelperReply loaded = helper.load(keys, account.userId, registered.publicKey);
  helper.stop();
  return loaded.ok ? std::string() : loaded.error;
}

int status(KeyFile& file) {
  std::optional<KeysAccount> account = openKeysAccount();
  if (!account) return 1;
  writeLine("account: " + accountName(*account));
  const XChatPublicKey* newest = newestKey(account->keys);
  if (newest == nullptr) {
    writeLine("X Chat public keys at X: none");
  } else {
    writeLine("X Chat public keys at X: version " + newest->publicKeyVersion +
              ", public key fingerprint " + keyFingerprint(newest->publicKey) +
              (account->backup.present ? ", in the secure key backup" : ""));
  }
  file = readKeyFile();
  std::string fileName(kKeyFileName);
  if (!file.exists) {
    writeLine(fileName + ": none");
    writeLine(newest == nullptr
                  ? "next: wrenrelay-keys generate makes the account's X Chat keys and this file"
                  : "next: the account already has X Chat keys; README, \"Getting the keys\", says "
                    "how to get them into " +
                        fileName);
    return 1;
  }
  if (!file.problem.empty()) {
    writeLine(fileName + ": cannot be used: " + file.problem);
    return 1;
  }
  if (newest == nullptr) {
    writeLine(fileName + ": holds keys X does not list for the account");
    writeLine("next: wrenrelay-keys generate --replace makes and registers new keys");
    return 1;
  }
  if (std::string mismatch = keysMismatch(*account, *newest, file.keys); !mismatch.empty()) {
    writeLine(fileName + ": does not match the keys X lists: " + mismatch);
    return 1;
  }
  writeLine(fileName + ": matches the keys X lists (version " + newest->publicKeyVersion + ")");
  return 0;
}

}  // namespace

int runStatus() {
  KeyFile file;
  int result = status(file);
  wipeSecret(file.keys.privateKeys);
  return result;
}
