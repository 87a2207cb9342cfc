// Decoding JSON objects into records of text fields by key: both settings
// files, the Matrix login answer, the Twitter account records and the
// content of a direct message. Pure functions; safe from any thread.
//
// Rules: the content must be one JSON object, checked whole before any field
// is set; members apply in document order; a key matches a field's key
// exactly or, failing that, ignoring ASCII letter case; the last matching
// member wins; null leaves the field unchanged; any other non-string value
// empties the field.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

struct TextField {
  std::string_view key;
  std::string* field;
};

using TextFields = std::initializer_list<TextField>;

// The field a member's key sets: the one whose key it equals, else the first
// whose key it equals ignoring ASCII letter case; null when none.
const TextField* matchingField(std::string_view key, TextFields fields);

// Decodes `content`; empty, malformed or non-object content sets nothing.
void decodeTextFields(std::string_view content, TextFields fields);

// Why decodeTextFields() would set nothing from `content`: the parser's
// reason with the line and column where it stopped, or what the top-level
// value is instead of an object. Never quotes the content, which may hold a
// password. nullopt when `content` is one JSON object.
std::optional<std::string> jsonObjectProblem(std::string_view content);

// Decodes an already parsed value; a value that is not an object sets nothing.
// A key repeated inside `value` counts once, where the parser kept it.
void decodeParsedTextFields(const nlohmann::ordered_json& value, TextFields fields);
