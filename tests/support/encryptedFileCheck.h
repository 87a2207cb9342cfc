// A reader of encrypted Matrix attachments on OpenSSL alone, apart from the
// relay's own cipher: the tests' check that ciphertext and an EncryptedFile
// belong together. Pure; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// The bytes of an unpadded base64 text of either alphabet, or nullopt.
std::optional<std::string> decodedUnpadded(std::string text);

// The file `ciphertext` holds, decrypted with the key ("key"."k") and counter
// block ("iv") of `file`, when its SHA-256 is the file's "hashes"."sha256";
// nullopt when the forms do not decode or the hash differs.
std::optional<std::string> openedWithOpenSsl(std::string_view ciphertext,
                                             const nlohmann::json& file);
