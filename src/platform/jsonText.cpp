/*
 * Turns text into JSON values, reads single members out of them, and writes small objects back as
 * text. The lenient parse tries the text unchanged and runs the byte-by-byte repair only after
 * that fails, so well-formed input costs one parse. The readers share one lookup that yields
 * nullptr for a missing member, then test the JSON type before converting, because the library's
 * conversions throw on a mismatch. No state is kept between calls.
 */
#include "platform/jsonText.h"

#include <algorithm>
#include <cstdint>

#include "platform/decimalNumber.h"
#include "platform/utf8.h"

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a "\uXXXX" escape starting at `s[at]`, or -1.
long escapedUnit(std::string_view s, size_t at) {
  // The length test comes first, so callers may pass a position past the end, as the look-ahead
  // for a second surrogate does.
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  for (size_t i = 2; i < 6; ++i) {
    if (!isHex(s[at + i])) return -1;
  }
  // The digit check above matters here: stol would also take a sign or leading spaces, and throws
  // when it finds no digits.
  return std::stol(std::string(s.substr(at + 2, 4)), nullptr, 16);
}

bool isHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

namespace {

// Printable ASCII other than the quotation mark and the reverse solidus
// stands for itself in a JSON string.
bool needsNoEscape(std::string_view text) {
  // Bytes from 0x80 up fail one of the two bounds whether char is signed or not, so non-ASCII text
  // goes to the serializer and gets its UTF-8 check.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

// Appends `text` as a JSON string literal with standard escaping; each
// invalid UTF-8 sequence becomes U+FFFD. Keys and most values need no escape,
// and they skip the serializer, whose setup costs more than the copy.
void appendJsonString(std::string& out, std::string_view text) {
  if (needsNoEscape(text)) {
    out.append(1, '"').append(text).append(1, '"');
    return;
  }
  // With the default error handler, dump() would throw on invalid UTF-8.
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string requestBody(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string body = "{\n";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) body += ",\n";
    first = false;
    body += "\t\t";
    appendJsonString(body, key);
    body += ':';
    appendJsonString(body, value);
  }
  body += "\n\t}";
  return body;
}

// One pass that tracks only whether it is inside a string; it does not check JSON grammar. The
// output can outgrow the reserved size, since a single bad byte becomes the three bytes of U+FFFD.
std::string repairJsonText(std::string_view text, RawControls controls) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (static_cast<std::uint8_t>(c) >= 0x80) {
      size_t bad;
      // `bad` is read only when the length is 0, and must then be at least 1 or the loop would not
      // advance.
      size_t length = utf8SequenceLength(text.substr(i), &bad);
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
    if (inString && static_cast<std::uint8_t>(c) < 0x20 && controls == RawControls::kReplaced) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Escaped quotation marks inside a string were consumed above, so one that gets here opens or
    // closes a string.
    if (c == '"') inString = !inString;
    out += c;
    ++i;
  }
  return out;
}

bool holdsNulByte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

nlohmann::ordered_json parseJsonText(std::string_view text) {
  if (holdsNulByte(text)) return nlohmann::ordered_json::value_t::discarded;
  return nlohmann::ordered_json::parse(text, nullptr, false);
}

namespace {

// The member `key` of `object`, or nullptr when there is none.
const nlohmann::ordered_json* memberOf(const nlohmann::ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto member = object.find(key);
  return member == object.end() ? nullptr : &*member;
}

}  // namespace

std::string stringMember(const nlohmann::ordered_json& object, std::string_view key) {
  const nlohmann::ordered_json* member = memberOf(object, key);
  if (!member || !member->is_string()) return {};
  return member->get<std::string>();
}

std::string textMember(const nlohmann::ordered_json& object, std::string_view key) {
  const nlohmann::ordered_json* member = memberOf(object, key);
  // Negative numbers and fractions fall through to stringMember() and give an empty string.
  if (member && member->is_number_unsigned()) return std::to_string(member->get<std::uint64_t>());
  return stringMember(object, key);
}

bool trueMember(const nlohmann::ordered_json& object, std::string_view key) {
  const nlohmann::ordered_json* member = memberOf(object, key);
  return member && member->is_boolean() && member->get<bool>();
}

std::optional<std::int64_t> integerMember(const nlohmann::ordered_json& object,
                                          std::string_view key) {
  const nlohmann::ordered_json* member = memberOf(object, key);
  if (!member || !member->is_number_integer()) return std::nullopt;
  return member->get<std::int64_t>();
}

// The pointer refers into `object`, so it must not be used after `object` is changed or destroyed.
const nlohmann::ordered_json* objectMember(const nlohmann::ordered_json& object,
                                           std::string_view key) {
  const nlohmann::ordered_json* member = memberOf(object, key);
  return member && member->is_object() ? member : nullptr;
}

const nlohmann::ordered_json* arrayMember(const nlohmann::ordered_json& object,
                                          std::string_view key) {
  const nlohmann::ordered_json* member = memberOf(object, key);
  return member && member->is_array() ? member : nullptr;
}

std::optional<std::uint64_t> wholeNumberOf(const nlohmann::ordered_json& value,
                                           size_t longestText) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  // Leading zeros count towards the limit, which applies to strings only: with a limit of 3,
  // "0042" is refused but the number 1000 passes.
  if (text.size() > longestText) return std::nullopt;
  return decimalUint64(text);
}

nlohmann::ordered_json parseRepairingJson(std::string_view text, RawControls controls) {
  // Checked before the repair, which under kReplaced would turn a NUL inside a string into U+FFFD
  // and let the text parse.
  if (holdsNulByte(text)) return nlohmann::ordered_json::value_t::discarded;
  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!value.is_discarded()) return value;
  return nlohmann::ordered_json::parse(repairJsonText(text, controls), nullptr, false);
}
