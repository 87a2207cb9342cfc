// A file for an end-to-end encrypted Matrix room, encrypted as Matrix clients
// read it: AES-256 in counter mode under a key and counter block drawn afresh
// for each file, the SHA-256 of the ciphertext, and the event's "file" member
// (an EncryptedFile, "v2") that replaces its "url". Pure functions over
// OpenSSL; safe from any thread. docs/matrix.md ("Files in encrypted rooms").
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// What a reader needs to check and decrypt one encrypted file. The key is a
// secret: never logged, and wiped wherever a copy of this value ends or is
// overwritten.
struct FileEncryption {
  std::string key;               // 32 bytes of AES-256 key; a secret
  std::string counterBlock;      // 16 bytes, the first counter block: 8 random, 8 zero
  std::string ciphertextSha256;  // 32 bytes

  FileEncryption() = default;
  FileEncryption(const FileEncryption& other) = default;
  FileEncryption(FileEncryption&& other) noexcept = default;
  FileEncryption& operator=(const FileEncryption& other);
  FileEncryption& operator=(FileEncryption&& other) noexcept;
  ~FileEncryption();
};

// Encrypts `bytes` where they are, so the file is never held twice, under a
// fresh key and counter block. nullopt when OpenSSL draws no random bytes or
// its cipher fails; `bytes` are then no longer the file and must not be sent.
std::optional<FileEncryption> encryptFileInPlace(std::string& bytes);

// The EncryptedFile of an upload at `contentUri`: "url", "key" (a JSON Web
// Key, "k" in unpadded base64url), "iv" and "hashes"."sha256" in unpadded
// base64, and "v". The text of "k" is a secret too: wipeFileKey() wipes it.
nlohmann::ordered_json encryptedFileJson(const FileEncryption& file, std::string_view contentUri);

// Wipes "key"."k" of an EncryptedFile made by encryptedFileJson().
void wipeFileKey(nlohmann::ordered_json& encryptedFile);
