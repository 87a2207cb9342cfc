// JSON text helpers beyond plain decoding: the parse that refuses a NUL byte,
// the readers of an object's members, the request bodies in their fixed layout, and a
// repair pass for records from the wire whose text would otherwise be
// rejected whole. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Whether `text` holds a NUL byte. No JSON text does, but the parsers take
// one for the end of the input and would accept what comes before it, so
// text that holds one is refused whole.
bool holdsNulByte(std::string_view text);

// Parses `text` as it is. Returns a discarded value when it is not JSON text
// (a NUL byte anywhere included).
nlohmann::ordered_json parseJsonText(std::string_view text);

// The member readers. Each takes any value: one that is no object has no
// members.

// The string value of `object`'s member `key`; empty when `object` is no
// object, or the member is missing or not a string.
std::string stringMember(const nlohmann::ordered_json& object, std::string_view key);

// As stringMember(), and an unsigned number in decimal digits: IDs and
// versions are strings in X's answers, but a number means the same.
std::string textMember(const nlohmann::ordered_json& object, std::string_view key);

// Whether the member `key` is the JSON literal true.
bool trueMember(const nlohmann::ordered_json& object, std::string_view key);

// The member `key` when it is a JSON integer (of either sign), else nullopt.
// An unsigned number beyond the signed range wraps, as the library converts.
std::optional<std::int64_t> integerMember(const nlohmann::ordered_json& object,
                                          std::string_view key);

// The member `key` when it is an object (an array), else nullptr.
const nlohmann::ordered_json* objectMember(const nlohmann::ordered_json& object,
                                           std::string_view key);
const nlohmann::ordered_json* arrayMember(const nlohmann::ordered_json& object,
                                          std::string_view key);

// The whole number `value` holds: a JSON number without sign or fraction,
// or a string of at most `longestText` decimal digits (X and hand-written
// settings send either); nullopt otherwise.
std::optional<std::uint64_t> wholeNumberOf(const nlohmann::ordered_json& value, size_t longestText);

// A JSON object of string members in the layout the homeserver is sent:
// "{\n", each member as "\t\t" key ":" value, "," after all but the last, each
// on its own line, then "\n\t}" with no final line feed. Keys and values are
// JSON string literals with standard escaping; each invalid UTF-8 sequence
// becomes U+FFFD.
std::string requestBody(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members);

// What the repair pass does with a raw control byte (below 0x20) inside a
// string, which JSON text must escape: keep it (the text then stays
// invalid), or replace it with U+FFFD like an invalid UTF-8 sequence.
enum class RawControls { kKept, kReplaced };

// Replaces each invalid UTF-8 sequence with U+FFFD and each escape of a lone
// surrogate inside a string with the escape of U+FFFD, and raw control bytes
// inside strings as `controls` says; everything else is kept byte for byte,
// so well-formed JSON text comes back unchanged.
std::string repairJsonText(std::string_view text, RawControls controls = RawControls::kKept);

// Parses `text`, repairing it first when it holds bad UTF-8 or lone
// surrogates (and raw control bytes in strings, as `controls` says). Returns
// a discarded value when it is not JSON even then.
nlohmann::ordered_json parseRepairingJson(std::string_view text,
                                          RawControls controls = RawControls::kKept);
