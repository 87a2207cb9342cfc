#include "twitter_api/streamMessage.h"

#include <simdjson.h>

#include <optional>
#include <utility>

#include "platform/jsonText.h"
#include "platform/settingsDecoder.h"

namespace {

constexpr size_t kNoRule = kKindRules.size();

size_t ruleNaming(std::string_view member) {
  for (size_t rule = 0; rule < kKindRules.size(); ++rule) {
    if (kKindRules[rule].member == member) return rule;
  }
  return kNoRule;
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

// A direct message whose texts `decode` sets, given their fields.
template <typename Decode>
StreamMessage directMessageWith(Decode decode) {
  StreamMessage message;
  message.kind = StreamKind::kDirectMessage;
  DirectMessage& dm = message.directMessage;
  decode({{"sender_screen_name", &dm.senderScreenName},
          {"text", &dm.text},
          {"created_at", &dm.createdAt}});
  return message;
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

// Classifies `text` if simdjson takes it as one JSON document (it validates
// the whole text and its UTF-8); nullopt when it refuses, which leaves the
// record to the repairing parser.
std::optional<StreamMessage> classifyValidated(std::string_view text) {
  simdjson::dom::parser& parser = threadParser();
  simdjson::dom::element root;
  bool parsed = parser.parse(text.data(), text.size()).get(root) == simdjson::SUCCESS;
  if (!parsed) {
    if (parser.capacity() > kKeptParserCapacity) parser = simdjson::dom::parser();
    return std::nullopt;
  }
  simdjson::dom::object members;
  if (root.get_object().get(members) != simdjson::SUCCESS) {
    return failureMessage(std::string("record is not a JSON object: ") + typeName(root.type()));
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
  StreamMessage message;
  if (rule != kNoRule) message.kind = kKindRules[rule].kind;
  if (message.kind == StreamKind::kDirectMessage) {
    simdjson::dom::object content;
    if (value.get_object().get(content) != simdjson::SUCCESS) {
      message =
          failureMessage(std::string("direct_message is not an object: ") + typeName(value.type()));
    } else {
      message = directMessageWith(
          [content](TextFields fields) { decodeCheckedTextFields(content, fields); });
    }
  }
  if (parser.capacity() > kKeptParserCapacity) parser = simdjson::dom::parser();
  return message;
}

// The path of records simdjson refuses even after their text is repaired: ones
// nested deeper than it goes, integers past 64 bits, and text that is not JSON
// at all. A key repeated inside such a direct message counts once, where the
// parser kept it.
StreamMessage classifyParsed(std::string_view record) {
  nlohmann::ordered_json value = parseRepairingJson(record);
  if (value.is_discarded()) {
    return failureMessage("record is not JSON (" + std::to_string(record.size()) + " bytes)");
  }
  if (!value.is_object()) {
    return failureMessage(std::string("record is not a JSON object: ") + value.type_name());
  }
  for (const KindRule& rule : kKindRules) {
    auto member = value.find(rule.member);
    if (member == value.end()) continue;
    if (rule.kind != StreamKind::kDirectMessage) {
      StreamMessage message;
      message.kind = rule.kind;
      return message;
    }
    if (!member->is_object()) {
      return failureMessage(std::string("direct_message is not an object: ") + member->type_name());
    }
    return directMessageWith(
        [&member](TextFields fields) { decodeParsedTextFields(*member, fields); });
  }
  return StreamMessage{};
}

}  // namespace

StreamMessage failureMessage(std::string description) {
  StreamMessage message;
  message.kind = StreamKind::kFailure;
  message.failure = std::move(description);
  return message;
}

StreamMessage classifyRecord(std::string_view record) {
  if (std::optional<StreamMessage> message = classifyValidated(record)) return std::move(*message);
  // simdjson refuses any NUL byte; no repair may make one pass.
  if (record.find('\0') != std::string_view::npos) {
    return failureMessage("record is not JSON (" + std::to_string(record.size()) + " bytes)");
  }
  std::string repaired = repairJsonText(record);
  if (repaired != record) {
    if (std::optional<StreamMessage> message = classifyValidated(repaired)) {
      return std::move(*message);
    }
  }
  return classifyParsed(record);
}
