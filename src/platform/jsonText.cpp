#include "platform/jsonText.h"

#include <cstdint>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when the
// bytes there are not one (then the caller replaces the maximal invalid
// subpart, which for simplicity here is the first byte alone, or the valid
// prefix of a truncated sequence).
size_t validSequenceLength(std::string_view s, size_t* badLength) {
  auto byte = [&](size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t lead = byte(0);
  *badLength = 1;
  if (lead < 0x80) return 1;
  size_t need;
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // UTF-16 surrogates are not characters.
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return 0;
    std::uint8_t b = byte(i);
    std::uint8_t lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) return 0;
    *badLength = i + 1;
  }
  return need + 1;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a "\uXXXX" escape starting at `s[at]`, or -1.
long escapedUnit(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  for (size_t i = 2; i < 6; ++i) {
    if (!isHex(s[at + i])) return -1;
  }
  return std::stol(std::string(s.substr(at + 2, 4)), nullptr, 16);
}

bool isHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string jsonString(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string requestBody(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string body = "{\n";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) body += ",\n";
    first = false;
    body += "\t\t";
    body += jsonString(key);
    body += ':';
    body += jsonString(value);
  }
  body += "\n\t}";
  return body;
}

std::string repairJsonText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (static_cast<std::uint8_t>(c) >= 0x80) {
      size_t bad;
      size_t length = validSequenceLength(text.substr(i), &bad);
      if (length == 0) {
        out += kReplacement;
        i += bad;
      } else {
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
    if (inString && c == '\\') {
      long unit = escapedUnit(text, i);
      if (unit < 0) {
        // Any other escape: keep it and an ASCII escaped character together,
        // so an escaped quotation mark does not end the string. A non-ASCII
        // byte after it is left for the UTF-8 check.
        bool asciiNext = i + 1 < text.size() && static_cast<std::uint8_t>(text[i + 1]) < 0x80;
        out.append(text, i, asciiNext ? 2 : 1);
        i += asciiNext ? 2 : 1;
        continue;
      }
      if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(text, i + 6))) {
        out.append(text, i, 12);
        i += 12;
      } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
        out += "\\ufffd";
        i += 6;
      } else {
        out.append(text, i, 6);
        i += 6;
      }
      continue;
    }
    if (c == '"') inString = !inString;
    out += c;
    ++i;
  }
  return out;
}

nlohmann::ordered_json parseRepairingJson(std::string_view text) {
  // The parser would stop at a NUL byte and accept what came before it.
  if (text.find('\0') != std::string_view::npos) return nlohmann::ordered_json::value_t::discarded;
  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!value.is_discarded()) return value;
  return nlohmann::ordered_json::parse(repairJsonText(text), nullptr, false);
}
