// xChatKeys.json, the account's X Chat private keys, as the x_chat intake and
// wrenrelay-keys read it: its name, the check that it is fit to hold them,
// and its reading and decoding. Pure but for the file system; main flow only.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "twitter_api/xChatHelper.h"

inline constexpr const char* kXChatKeysFileName = "xChatKeys.json";

// Why the key file's metadata is not fit to hold secrets for `user`: not a
// regular file, readable or writable by anyone but its owner, or owned by
// another user. nullopt when it is fit.
std::optional<std::string> keyFileModeProblem(const struct stat& info, uid_t user);

struct KeysInFile {
  XChatKeys keys;       // a secret; empty when `failure` is set
  std::string failure;  // why the content is not a key file
};

// The keys in the key file's `content`, or why it is not
// {"private_keys":"<base64>","key_version":"<digits>"} (never quoting it).
KeysInFile keysInFile(std::string_view content);

struct KeyFileRead {
  bool missing = false;  // nothing has the file's name
  XChatKeys keys;        // a secret; the caller wipes keys.privateKeys
  // Why there are no keys: the system's reason when `systemFailure` names the
  // step it refused ("open" or "read"), else what is wrong with the file
  // (its mode, its size, its content). Empty when the keys were read.
  std::string failure;
  std::string_view systemFailure;
};

// Reads the key file in the working directory: only a regular file of the
// process's own user, for no one else, of a key file's size; a FIFO is
// refused without waiting on it. Its content is wiped once decoded.
KeyFileRead readKeyFile();
