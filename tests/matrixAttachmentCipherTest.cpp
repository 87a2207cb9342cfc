// A file encrypted for an end-to-end encrypted room: that it decrypts back
// with what its EncryptedFile says (by OpenSSL here, and by the Matrix crypto
// package a reader's client runs), in the forms readers expect, under a key
// and counter of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include "encryptedFileCheck.h"
#include "matrixAttachmentCipher.h"
#include "platform/base64.h"
#include "platform/childProcess.h"

namespace {

using Json = nlohmann::ordered_json;

// Bytes that differ from piece to piece, so a counter that restarts shows.
std::string fileOf(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

// Sizes around the AES block and the unit's 1 MiB pieces.
constexpr size_t kSizes[] = {0, 1, 16, 17, (1 << 20) - 1, 1 << 20, 3 * (1 << 20) + 5};

TEST(MatrixAttachmentCipher, TheCiphertextDecryptsBackWithWhatItsEncryptedFileSays) {
  for (size_t size : kSizes) {
    std::string plain = fileOf(size);
    std::string bytes = plain;
    std::optional<FileEncryption> encryption = encryptFileInPlace(bytes);
    ASSERT_TRUE(encryption) << size;
    ASSERT_EQ(bytes.size(), size);
    if (size >= 16) {
      EXPECT_NE(bytes.substr(0, 16), plain.substr(0, 16)) << size;
    }

    nlohmann::json file = nlohmann::json::parse(encryptedFileJson(*encryption, "mxc://s/1").dump());
    EXPECT_EQ(openedWithOpenSsl(bytes, file), plain) << size;
  }
}

TEST(MatrixAttachmentCipher, TheEncryptedFileHasTheFormsReadersExpect) {
  std::string bytes = "a small file";
  std::optional<FileEncryption> encryption = encryptFileInPlace(bytes);
  ASSERT_TRUE(encryption);
  Json file = encryptedFileJson(*encryption, "mxc://fake.server/m1");
  EXPECT_EQ(file["v"], "v2");
  EXPECT_EQ(file["url"], "mxc://fake.server/m1");
  Json key = file["key"];
  EXPECT_EQ(key["kty"], "oct");
  EXPECT_EQ(key["key_ops"], Json({"encrypt", "decrypt"}));
  EXPECT_EQ(key["alg"], "A256CTR");
  EXPECT_EQ(key["ext"], true);
  EXPECT_EQ(key.size(), 5u);
  EXPECT_EQ(file.size(), 5u);

  static const struct {
    std::string text;
    size_t length;  // unpadded: 32 bytes are 43 characters, 16 are 22
    const char* alphabet;
  } forms[] = {
      {key["k"], 43, "-_"},
      {file["iv"], 22, "+/"},
      {file["hashes"]["sha256"], 43, "+/"},
  };
  for (const auto& form : forms) {
    EXPECT_EQ(form.text.size(), form.length) << form.text;
    EXPECT_TRUE(std::all_of(form.text.begin(), form.text.end(), [&](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == form.alphabet[0] ||
             c == form.alphabet[1];
    })) << form.text;
  }
  // The counter half of the block starts at zero, so it cannot wrap.
  EXPECT_EQ(encryption->counterBlock.substr(8), std::string(8, '\0'));
  EXPECT_EQ(decodedUnpadded(key["k"]), encryption->key);
  EXPECT_EQ(file["hashes"].size(), 1u);

  wipeFileKey(file);
  EXPECT_EQ(file["key"]["k"], "");
  EXPECT_EQ(file["key"]["alg"], "A256CTR");
}

TEST(MatrixAttachmentCipher, NoTwoFilesShareAKeyOrACounterBlock) {
  std::set<std::string> keys;
  std::set<std::string> counterBlocks;
  std::set<std::string> ciphertexts;
  constexpr int kFiles = 32;
  for (int i = 0; i < kFiles; ++i) {
    // The same file each time: only the key and counter make them differ.
    std::string bytes = fileOf(64);
    std::optional<FileEncryption> encryption = encryptFileInPlace(bytes);
    ASSERT_TRUE(encryption);
    keys.insert(encryption->key);
    counterBlocks.insert(encryption->counterBlock.substr(0, 8));
    ciphertexts.insert(bytes);
  }
  EXPECT_EQ(keys.size(), size_t{kFiles});
  EXPECT_EQ(counterBlocks.size(), size_t{kFiles});
  EXPECT_EQ(ciphertexts.size(), size_t{kFiles});
}

TEST(MatrixAttachmentCipher, CopiesAndMovesCarryTheWholeEncryption) {
  std::string bytes = fileOf(10);
  std::optional<FileEncryption> first = encryptFileInPlace(bytes);
  std::optional<FileEncryption> second = encryptFileInPlace(bytes);
  ASSERT_TRUE(first && second);
  std::string firstKey = first->key;
  FileEncryption copy = *first;
  EXPECT_EQ(copy.key, firstKey);
  copy = *second;
  EXPECT_EQ(copy.key, second->key);
  FileEncryption moved = std::move(*first);
  EXPECT_EQ(moved.key, firstKey);
  copy = std::move(moved);
  EXPECT_EQ(copy.key, firstKey);
  EXPECT_EQ(copy.counterBlock.size(), 16u);
}

// A reader's client: the Matrix crypto package in its Node.js helper's
// installation, through tests/support/matrixAttachmentOpen.mjs.
TEST(MatrixAttachmentCipher, TheMatrixCryptoPackageOpensWhatWasEncrypted) {
  std::optional<std::string> node = findOnPath("node");
  if (!node) GTEST_SKIP() << "node is not installed: the Matrix crypto package cannot run";
  ChildProcess reader;
  ASSERT_EQ(reader.start({*node, std::string(WRENRELAY_SOURCE_DIR) +
                                     "/tests/support/matrixAttachmentOpen.mjs"}),
            std::nullopt);
  auto open = [&](const std::string& ciphertext, const Json& file) {
    Json request{{"ciphertext", base64Encode(ciphertext)}, {"file", file}};
    EXPECT_TRUE(reader.writeLine(request.dump(), std::chrono::seconds(30)));
    ChildLine line = reader.readLine(std::chrono::seconds(60));
    EXPECT_EQ(line.end, LineEnd::kLine);
    return nlohmann::json::parse(line.line, nullptr, false);
  };
  for (size_t size : kSizes) {
    std::string plain = fileOf(size);
    std::string bytes = plain;
    std::optional<FileEncryption> encryption = encryptFileInPlace(bytes);
    ASSERT_TRUE(encryption) << size;
    Json file = encryptedFileJson(*encryption, "mxc://fake.server/m1");
    nlohmann::json answer = open(bytes, file);
    ASSERT_EQ(answer.value("ok", false), true) << size << " " << answer.dump();
    EXPECT_EQ(base64Decode(answer["plaintext"].get<std::string>()).value_or(""), plain) << size;
    // It checks the hash: one changed byte and it opens nothing.
    if (size == 0) continue;
    bytes[size / 2] ^= 1;
    answer = open(bytes, file);
    EXPECT_EQ(answer.value("ok", true), false) << size;
    EXPECT_EQ(answer.value("error", ""), "Hash mismatch while decrypting") << size;
  }
  reader.stop();
}

}  // namespace
