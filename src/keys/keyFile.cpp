/*
 * Guards the key file's name at the start of a command and fills the file at the end. A command
 * calls keyFileInTheWay before it asks X for anything, and publishKeyFile once the keys have
 * loaded. Both take the same overwrite choice, because a file can appear between the two calls.
 */
#include "keys/keyFile.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "keys/keysAccount.h"
#include "platform/console.h"
#include "platform/logLine.h"
#include "xChatKeyFile.h"

namespace {

std::string keyFileContent(const XChatKeys& keys) {
  nlohmann::ordered_json content = {{"private_keys", keys.privateKeys},
                                    {"key_version", keys.keyVersion}};
  return content.dump(2) + "\n";
}

}  // namespace

bool keyFileInTheWay(Overwrite overwrite, std::string_view command) {
  struct stat status {};
  // lstat does not follow links, so a symbolic link with no target is in the way too. A failing
  // lstat counts as nothing there.
  if (overwrite == Overwrite::kAllowed || ::lstat(kXChatKeysFileName, &status) != 0) return false;
  writeLine(std::string(kXChatKeysFileName) + " already exists: " + std::string(command) +
            " writes over it only with --replace (the keys in it are lost then)");
  return true;
}

int publishKeyFile(PendingSecretFile& file, const XChatKeys& keys, Overwrite overwrite,
                   const std::string& publicKey) {
  std::string content = keyFileContent(keys);
  std::optional<std::string> written = file.publish(content, overwrite);
  // This text is a second copy of the private keys, so it goes before either outcome is handled.
  wipeSecret(content);
  if (written) {
    logLine("writing " + std::string(kXChatKeysFileName) + " failed: " + *written);
    if (!file.temporaryPath().empty()) {
      writeLine("the keys X now lists are in " + file.temporaryPath() + ": rename it to " +
                kXChatKeysFileName);
    }
    return 1;
  }
  writeLine(std::string(kXChatKeysFileName) + " written: X Chat keys version " + keys.keyVersion +
            fingerprintNote(publicKey));
  writeLine(
      "keep it as secret as the account's password: whoever holds it can read the "
      "account's X Chat messages");
  return 0;
}
