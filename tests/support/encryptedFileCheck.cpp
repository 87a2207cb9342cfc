/*
 * Checks an encrypted attachment against its EncryptedFile description and decrypts it. The base64
 * fields are decoded first, then the hash of the ciphertext is compared, and only then is
 * AES-256-CTR run over the whole file.
 */
#include "encryptedFileCheck.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "platform/base64.h"

std::optional<std::string> decodedUnpadded(std::string text) {
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  if (text.empty()) return std::string();
  // Restores the padding: 43 characters, a 32-byte key, get one '=', and 22 get two. The outer
  // remainder keeps a multiple of four from getting four more.
  text.append((4 - text.size() % 4) % 4, '=');
  return base64Decode(text);
}

std::optional<std::string> openedWithOpenSsl(std::string_view ciphertext,
                                             const nlohmann::json& file) {
  if (!file.is_object()) return std::nullopt;
  nlohmann::json none = nlohmann::json::object();
  // A missing member becomes an empty text, which decodes to zero bytes and fails the size check
  // below.
  std::optional<std::string> key = decodedUnpadded(file.value("key", none).value("k", ""));
  std::optional<std::string> counterBlock = decodedUnpadded(file.value("iv", ""));
  std::optional<std::string> hash = decodedUnpadded(file.value("hashes", none).value("sha256", ""));
  if (!key || key->size() != 32 || !counterBlock || counterBlock->size() != 16 || !hash) {
    return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  EVP_Digest(ciphertext.data(), ciphertext.size(), digest, &digestLength, EVP_sha256(), nullptr);
  // CTR mode cannot detect altered data by itself, so this comparison has to come before
  // decryption.
  if (*hash != std::string_view(reinterpret_cast<const char*>(digest), digestLength)) {
    return std::nullopt;
  }
  // One call over the whole file, unlike the relay's pieces.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          EVP_CIPHER_CTX_free);
  // CTR adds no padding, so the plaintext is exactly as long as the ciphertext.
  std::string plain(ciphertext.size(), '\0');
  int written = 0;
  auto bytes = [](std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
  };
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr, bytes(*key),
                         bytes(*counterBlock)) != 1 ||
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        bytes(ciphertext), static_cast<int>(ciphertext.size())) != 1 ||
      static_cast<size_t>(written) != ciphertext.size()) {
    return std::nullopt;
  }
  return plain;
}
