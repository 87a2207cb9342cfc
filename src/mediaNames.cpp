#include "mediaNames.h"

#include <algorithm>
#include <cctype>

#include "platform/utf8.h"

namespace {

// Well-formed UTF-8 without control characters; the rest replaced or dropped.
std::string withoutControls(std::string_view text) {
  std::string kept;
  while (!text.empty()) {
    size_t bad = 0;
    size_t length = utf8SequenceLength(text, &bad);
    if (length == 0) {
      kept.append(kReplacement);
      text.remove_prefix(bad);
      continue;
    }
    auto first = static_cast<unsigned char>(text[0]);
    bool c1 = length == 2 && first == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
    if (!(first < 0x20 || first == 0x7F || c1)) kept.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return kept;
}

// The longest prefix of `text` of at most `limit` bytes that ends at a
// character boundary (text is well-formed UTF-8).
std::string_view cutAtCharacter(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool isRestrictedNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '!' || c == '#' || c == '$' ||
         c == '&' || c == '-' || c == '^' || c == '_' || c == '.' || c == '+';
}

bool isRestrictedName(std::string_view name) {
  return !name.empty() && std::isalnum(static_cast<unsigned char>(name[0])) &&
         std::all_of(name.begin(), name.end(), isRestrictedNameCharacter);
}

}  // namespace

std::string cleanedFilename(std::string_view name, std::string_view fallback) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string clean = withoutControls(name);
  size_t start = clean.find_first_not_of(". \t");
  clean = start == std::string::npos ? std::string() : clean.substr(start);
  clean.erase(clean.find_last_not_of(" \t") + 1);
  if (clean.size() > kLongestFilename) {
    size_t dot = clean.rfind('.');
    std::string extension =
        dot != std::string::npos && clean.size() - dot <= 16 ? clean.substr(dot) : std::string();
    clean = std::string(cutAtCharacter(clean, kLongestFilename - extension.size())) + extension;
  }
  return clean.empty() ? std::string(fallback) : clean;
}

std::string cleanedContentType(std::string_view type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  size_t slash = type.find('/');
  if (type.size() > 127 || slash == std::string_view::npos ||
      !isRestrictedName(type.substr(0, slash)) || !isRestrictedName(type.substr(slash + 1))) {
    return {};
  }
  std::string lower(type);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string contentTypeToSend(std::string_view detected, std::string_view claimed) {
  std::string fromBytes = cleanedContentType(detected);
  if (!fromBytes.empty()) return fromBytes;
  std::string fromSender = cleanedContentType(claimed);
  return fromSender.empty() ? "application/octet-stream" : fromSender;
}

std::string_view mediaMsgtype(std::string_view kind) {
  if (kind == "image" || kind == "gif") return "m.image";
  if (kind == "video") return "m.video";
  if (kind == "audio") return "m.audio";
  return "m.file";
}
