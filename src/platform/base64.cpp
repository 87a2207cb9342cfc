#include "platform/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "platform/secretFile.h"

std::string base64Encode(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters per three bytes and a NUL.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(written));
  return text;
}

std::string base64Url(std::string_view bytes) {
  std::string text = base64Unpadded(bytes);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

std::string base64Unpadded(std::string_view bytes) {
  std::string text = base64Encode(bytes);
  text.erase(std::find(text.begin(), text.end(), '='), text.end());
  return text;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  std::string bytes(text.size() / 4 * 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                               reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  bytes.resize(static_cast<size_t>(length) - padding);
  // It also forgives blanks around the text and "=" amid it: only the text
  // that the bytes encode back to is base64 here.
  std::string again = base64Encode(bytes);
  bool same = again == text;
  wipeSecret(again);
  if (!same) {
    wipeSecret(bytes);
    return std::nullopt;
  }
  return bytes;
}

bool isBase64(std::string_view text) {
  std::optional<std::string> bytes = base64Decode(text);
  if (!bytes) return false;
  wipeSecret(*bytes);
  return true;
}

std::string lowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  return hex;
}
