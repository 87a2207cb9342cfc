/*
 * Loads a small JSON file of private keys and hands over either the keys or the reason there are
 * none. The file's metadata is judged by a callback given to the reader, and the content is
 * decoded in a separate step that needs no file system. The secret passes through several buffers
 * on the way; the last one goes to the caller, who has to wipe it.
 */
#include "xChatKeyFile.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/decimalNumber.h"
#include "platform/jsonText.h"
#include "platform/secretFile.h"
#include "platform/smallFile.h"

namespace {

// Far above any key file; a bound on what a wrong file may cost.
constexpr size_t kLargestKeyFile = 64 * 1024;
constexpr std::string_view kTooLarge = "is larger than a key file can be";

}  // namespace

std::optional<std::string> keyFileModeProblem(const struct stat& info, uid_t user) {
  if (!S_ISREG(info.st_mode)) return "is not a regular file";
  // Tests the group and other permission bits only: 0600 and 0400 pass, while 0640 leaves 040 and
  // is refused.
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::string("may be read or written by others than its owner (mode ") + mode +
           "); it holds the private keys: chmod 600 " + kXChatKeysFileName;
  }
  if (info.st_uid != user) {
    return "belongs to user " + std::to_string(info.st_uid) + ", not to the relay's user " +
           std::to_string(user);
  }
  return std::nullopt;
}

KeysInFile keysInFile(std::string_view content) {
  const std::string shape = "not {\"private_keys\":\"<base64>\",\"key_version\":\"<digits>\"}";
  KeysInFile result;
  if (holdsNulByte(content)) return {{}, shape};
  nlohmann::ordered_json file = parseJsonText(content);
  if (!file.is_object()) return {{}, shape};
  auto privateKeys = file.find("private_keys");
  auto version = file.find("key_version");
  if (privateKeys == file.end() || !privateKeys->is_string() || version == file.end()) {
    return {{}, shape};
  }
  XChatKeys& keys = result.keys;
  // Copied before the parsed string is wiped below; get_ref reaches the string inside the
  // document, where another get would wipe a mere copy.
  keys.privateKeys = privateKeys->get<std::string>();
  // The parsed copy of the secret is wiped before it goes, and so is the
  // kept one when the file is refused.
  wipeSecret(privateKeys->get_ref<std::string&>());
  if (version->is_string()) keys.keyVersion = version->get<std::string>();
  // A bare number is accepted too; a negative, fractional or over-64-bit one is not unsigned here
  // and leaves the version empty.
  if (version->is_number_unsigned())
    keys.keyVersion = std::to_string(version->get<std::uint64_t>());
  std::string problem;
  // Only the first fault found is reported, so a bad key hides a bad version.
  if (!isBase64(keys.privateKeys)) problem = ": \"private_keys\" is not base64";
  if (problem.empty() && !isDigits(keys.keyVersion, kUint64Digits))
    problem = ": \"key_version\" is not digits";
  if (problem.empty()) return result;
  wipeSecret(keys.privateKeys);
  return {{}, shape + problem};
}

KeyFileRead readKeyFile() {
  uid_t user = ::geteuid();
  SmallFileRead read =
      readSmallFile(kXChatKeysFileName, kLargestKeyFile, kTooLarge,
                    [user](const struct stat& info) { return keyFileModeProblem(info, user); });
  KeyFileRead file;
  if (!read.read) {
    file.missing = read.missing;
    file.failure = std::move(read.reason);
    // Compares file.failure because read.reason has just been moved from. A failed check or an
    // excessive size lies with the file, not the system, so systemFailure stays empty.
    bool fileAtFault = read.operation == "check" || file.failure == kTooLarge;
    if (!fileAtFault) file.systemFailure = read.operation;
    return file;
  }
  KeysInFile decoded = keysInFile(read.content);
  // The content held the private keys: it goes now, not when the caller is done.
  wipeSecret(read.content);
  file.keys = std::move(decoded.keys);
  file.failure = std::move(decoded.failure);
  return file;
}
