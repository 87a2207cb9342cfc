#include "twitter_api/streamMessage.h"

#include <simdjson.h>

#include <utility>

#include "platform/jsonText.h"
#include "platform/textFields.h"

namespace {

constexpr size_t kNoRule = kKindRules.size();

size_t ruleNaming(std::string_view member) {
  for (size_t rule = 0; rule < kKindRules.size(); ++rule) {
    if (kKindRules[rule].member == member) return rule;
  }
  return kNoRule;
}

std::string notJsonDescription(std::string_view record) {
  return "record is not JSON (" + std::to_string(record.size()) + " bytes)";
}

// Past this size a record's parser buffers are given back after it, so one
// long record does not hold memory for the rest of the connection.
constexpr size_t kKeptParserCapacity = 64 * 1024;

simdjson::dom::parser& threadParser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

const char* typeName(simdjson::dom::element_type type) {
  using Type = simdjson::dom::element_type;
  switch (type) {
    case Type::ARRAY:
      return "array";
    case Type::OBJECT:
      return "object";
    case Type::STRING:
      return "string";
    case Type::BOOL:
      return "boolean";
    case Type::NULL_VALUE:
      return "null";
    case Type::INT64:
    case Type::UINT64:
    case Type::DOUBLE:
      return "number";
  }
  return "number";
}

// A text buffer past this capacity is given back rather than reused, so one
// long direct message does not hold memory for the rest of the connection.
constexpr size_t kKeptTextCapacity = 64 * 1024;

void clearKeepingSmallBuffer(std::string& text) {
  if (text.capacity() > kKeptTextCapacity) {
    std::string().swap(text);
  } else {
    text.clear();
  }
}

// Makes `message` an empty one of `kind`, keeping its buffers for reuse.
void resetTo(StreamMessage& message, StreamKind kind) {
  message.kind = kind;
  clearKeepingSmallBuffer(message.failure);
  clearKeepingSmallBuffer(message.directMessage.senderScreenName);
  clearKeepingSmallBuffer(message.directMessage.text);
  clearKeepingSmallBuffer(message.directMessage.createdAt);
}

void setFailure(StreamMessage& message, std::string_view description) {
  resetTo(message, StreamKind::kFailure);
  message.failure.assign(description);
}

// Makes `message` a direct message whose texts `decode` sets, given their
// fields.
template <typename Decode>
void setDirectMessage(StreamMessage& message, Decode decode) {
  resetTo(message, StreamKind::kDirectMessage);
  DirectMessage& dm = message.directMessage;
  decode({{"sender_screen_name", &dm.senderScreenName},
          {"text", &dm.text},
          {"created_at", &dm.createdAt}});
}

// The rules of decodeTextFields() over an object simdjson has checked.
void decodeCheckedTextFields(simdjson::dom::object content, TextFields fields) {
  for (simdjson::dom::key_value_pair member : content) {
    const TextField* target = matchingField(member.key, fields);
    if (target == nullptr || member.value.is_null()) continue;
    std::string_view text;
    if (member.value.get_string().get(text) == simdjson::SUCCESS) {
      target->field->assign(text);
    } else {
      target->field->clear();
    }
  }
}

// Classifies `text` into `message` if simdjson takes it as one JSON document
// (it validates the whole text and its UTF-8); false when it refuses, which
// leaves the record to the repairing parser.
bool classifyValidated(std::string_view text, StreamMessage& message) {
  simdjson::dom::parser& parser = threadParser();
  simdjson::dom::element root;
  bool parsed = parser.parse(text.data(), text.size()).get(root) == simdjson::SUCCESS;
  if (!parsed) {
    if (parser.capacity() > kKeptParserCapacity) parser = simdjson::dom::parser();
    return false;
  }
  simdjson::dom::object members;
  if (root.get_object().get(members) != simdjson::SUCCESS) {
    setFailure(message, std::string("record is not a JSON object: ") + typeName(root.type()));
    return true;
  }
  // A repeated name counts with its last value, as a parsed object keeps it.
  size_t rule = kNoRule;
  simdjson::dom::element value;
  for (simdjson::dom::key_value_pair member : members) {
    size_t named = ruleNaming(member.key);
    if (named != kNoRule && named <= rule) {
      rule = named;
      value = member.value;
    }
  }
  resetTo(message, rule == kNoRule ? StreamKind::kOther : kKindRules[rule].kind);
  if (message.kind == StreamKind::kDirectMessage) {
    simdjson::dom::object content;
    if (value.get_object().get(content) != simdjson::SUCCESS) {
      setFailure(message,
                 std::string("direct_message is not an object: ") + typeName(value.type()));
    } else {
      setDirectMessage(message,
                       [content](TextFields fields) { decodeCheckedTextFields(content, fields); });
    }
  }
  if (parser.capacity() > kKeptParserCapacity) parser = simdjson::dom::parser();
  return true;
}

// The path of records simdjson refuses even after their text is repaired: ones
// nested deeper than it goes, integers past 64 bits, and text that is not JSON
// at all. A key repeated inside such a direct message counts once, where the
// parser kept it.
void classifyParsed(std::string_view record, StreamMessage& message) {
  nlohmann::ordered_json value = parseRepairingJson(record);
  if (value.is_discarded()) {
    setFailure(message, notJsonDescription(record));
    return;
  }
  if (!value.is_object()) {
    setFailure(message, std::string("record is not a JSON object: ") + value.type_name());
    return;
  }
  for (const KindRule& rule : kKindRules) {
    auto member = value.find(rule.member);
    if (member == value.end()) continue;
    if (rule.kind != StreamKind::kDirectMessage) {
      resetTo(message, rule.kind);
    } else if (!member->is_object()) {
      setFailure(message, std::string("direct_message is not an object: ") + member->type_name());
    } else {
      setDirectMessage(message,
                       [&member](TextFields fields) { decodeParsedTextFields(*member, fields); });
    }
    return;
  }
  resetTo(message, StreamKind::kOther);
}

}  // namespace

StreamMessage failureMessage(std::string description) {
  StreamMessage message;
  message.kind = StreamKind::kFailure;
  message.failure = std::move(description);
  return message;
}

void classifyRecordInto(std::string_view record, StreamMessage& message) {
  if (classifyValidated(record, message)) return;
  // simdjson refuses any NUL byte; no repair may make one pass.
  if (holdsNulByte(record)) {
    setFailure(message, notJsonDescription(record));
    return;
  }
  std::string repaired = repairJsonText(record);
  if (repaired != record && classifyValidated(repaired, message)) return;
  classifyParsed(record, message);
}

StreamMessage classifyRecord(std::string_view record) {
  StreamMessage message;
  classifyRecordInto(record, message);
  return message;
}
