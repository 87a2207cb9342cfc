/*
 * Encrypts a file's bytes where they lie with AES-256 in counter mode under a fresh random key,
 * and turns the key, counter block and ciphertext hash into the JSON that a media event carries.
 * encryptFileInPlace() fills a FileEncryption, which encryptedFileJson() later joins with the URI
 * of the upload. The key then exists in two forms: raw in the FileEncryption, wiped on assignment
 * and destruction, and encoded in the JSON, where wipeFileKey() wipes it.
 */
#include "matrixAttachmentCipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "platform/base64.h"
#include "platform/secretFile.h"

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kCounterBlockBytes = 16;
// The random half of the counter block; the other half counts the blocks
// from zero, so it cannot wrap within a file.
constexpr size_t kRandomCounterBytes = 8;
// Each piece is encrypted and hashed while it is in the cache.
constexpr size_t kPieceBytes = 1 << 20;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

bool fillRandom(std::string& bytes, size_t count) {
  bytes.assign(count, '\0');
  return RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) == 1;
}

unsigned char* bytesOf(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

}  // namespace

FileEncryption& FileEncryption::operator=(const FileEncryption& other) {
  // The key is overwritten where it is, not left behind in a freed buffer.
  if (this != &other) {
    wipeSecret(key);
    key = other.key;
    counterBlock = other.counterBlock;
    ciphertextSha256 = other.ciphertextSha256;
  }
  return *this;
}

// The old key is wiped first because the string move may free its buffer or hand it to `other`.
FileEncryption& FileEncryption::operator=(FileEncryption&& other) noexcept {
  if (this != &other) {
    wipeSecret(key);
    key = std::move(other.key);
    counterBlock = std::move(other.counterBlock);
    ciphertextSha256 = std::move(other.ciphertextSha256);
  }
  return *this;
}

FileEncryption::~FileEncryption() { wipeSecret(key); }

// After a nullopt `bytes` may be partly encrypted, so it is neither the plain file nor a usable
// ciphertext. An empty file succeeds, with the hash of no bytes.
std::optional<FileEncryption> encryptFileInPlace(std::string& bytes) {
  FileEncryption file;
  if (!fillRandom(file.key, kKeyBytes) || !fillRandom(file.counterBlock, kCounterBlockBytes)) {
    return std::nullopt;
  }
  // Must precede EVP_EncryptInit_ex, which takes its own copy: zeroed later, the published counter
  // block would not decrypt the file.
  std::fill(file.counterBlock.begin() + kRandomCounterBytes, file.counterBlock.end(), '\0');
  CipherContext cipher(EVP_CIPHER_CTX_new());
  DigestContext digest(EVP_MD_CTX_new());
  if (!cipher || !digest ||
      EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_ctr(), nullptr, bytesOf(file.key),
                         bytesOf(file.counterBlock)) != 1 ||
      EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  // Counter mode encrypts in place and writes as many bytes as it reads.
  for (size_t start = 0; start < bytes.size(); start += kPieceBytes) {
    unsigned char* piece = bytesOf(bytes) + start;
    // 2,500,000 bytes go in pieces of 1,048,576, 1,048,576 and 402,848, so the length always fits
    // an int.
    int length = static_cast<int>(std::min(kPieceBytes, bytes.size() - start));
    int written = 0;
    // The order matters: by the time the digest reads the piece it holds ciphertext, which is what
    // the hash must cover.
    if (EVP_EncryptUpdate(cipher.get(), piece, &written, piece, length) != 1 || written != length ||
        EVP_DigestUpdate(digest.get(), piece, length) != 1) {
      return std::nullopt;
    }
  }
  unsigned char rest[EVP_MAX_BLOCK_LENGTH];
  int restLength = 0;
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int hashLength = 0;
  // Counter mode pads nothing, so leftover bytes here would mean a ciphertext that does not match
  // `bytes`.
  if (EVP_EncryptFinal_ex(cipher.get(), rest, &restLength) != 1 || restLength != 0 ||
      EVP_DigestFinal_ex(digest.get(), hash, &hashLength) != 1) {
    return std::nullopt;
  }
  file.ciphertextSha256.assign(reinterpret_cast<const char*>(hash), hashLength);
  return file;
}

nlohmann::ordered_json encryptedFileJson(const FileEncryption& file, std::string_view contentUri) {
  nlohmann::ordered_json key{{"kty", "oct"},
                             {"key_ops", {"encrypt", "decrypt"}},
                             {"alg", "A256CTR"},
                             {"k", base64Url(file.key)},
                             {"ext", true}};
  return {{"v", "v2"},
          {"url", contentUri},
          {"key", std::move(key)},
          {"iv", base64Unpadded(file.counterBlock)},
          {"hashes", {{"sha256", base64Unpadded(file.ciphertextSha256)}}}};
}

// Works through a reference into the JSON, since wiping a copy would leave the key there; without
// a "key" object or a text "k" it does nothing.
void wipeFileKey(nlohmann::ordered_json& encryptedFile) {
  auto key = encryptedFile.find("key");
  if (key == encryptedFile.end() || !key->is_object()) return;
  auto k = key->find("k");
  if (k != key->end() && k->is_string()) wipeSecret(k->get_ref<std::string&>());
}
