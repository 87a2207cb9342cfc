#include "platform/textFields.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/asciiText.h"
#include "platform/jsonText.h"

namespace {

// The parser's message without its exception tag and without the excerpt of
// the input it read last ("last read: '...'"), which may be part of a
// password. What comes before the excerpt is the parser's own wording.
std::string parserReason(std::string_view message) {
  size_t tagEnd = message.find("] ");
  if (message.starts_with("[json.exception.") && tagEnd != std::string_view::npos) {
    message.remove_prefix(tagEnd + 2);
  }
  return std::string(message.substr(0, message.find("; last read:")));
}

// "parse error at line L, column C", as the parser words a position.
std::string positionOf(std::string_view content, size_t offset) {
  std::string_view before = content.substr(0, offset);
  size_t lineStart = before.rfind('\n');
  size_t column = lineStart == std::string_view::npos ? offset + 1 : offset - lineStart;
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// What one top-level member does to its field: nullopt empties it.
struct Assignment {
  const TextField* target;
  std::optional<std::string> text;
};

// Walks the document without building it, collecting the assignments of the
// top-level members in document order. Nested values are skipped by depth.
class TopLevelMembers : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TopLevelMembers(TextFields fields) : fields_(fields) {}

  std::vector<Assignment> assignments;

  bool null() override { return scalar(Kind::kNull, nullptr, "null"); }
  bool boolean(bool) override { return scalar(Kind::kOther, nullptr, "a boolean"); }
  bool number_integer(number_integer_t) override {
    return scalar(Kind::kOther, nullptr, "a number");
  }
  bool number_unsigned(number_unsigned_t) override {
    return scalar(Kind::kOther, nullptr, "a number");
  }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(Kind::kOther, nullptr, "a number");
  }
  bool string(string_t& value) override { return scalar(Kind::kString, &value, "a string"); }
  bool binary(binary_t&) override { return scalar(Kind::kOther, nullptr, "binary data"); }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ == 1) pending_ = matchingField(name, fields_);
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    parseProblem_ = parserReason(error.what());
    return false;
  }

  bool topIsObject() const { return topIsObject_; }
  // What the top-level value is ("an array", "null", ...).
  const char* topKind() const { return topKind_; }
  const std::string& parseProblem() const { return parseProblem_; }

 private:
  enum class Kind { kNull, kString, kOther };

  bool scalar(Kind kind, string_t* value, const char* kindName) {
    if (depth_ == 0) topKind_ = kindName;
    if (depth_ == 1) take(kind, value);
    return true;
  }

  bool open(bool isObject) {
    if (depth_ == 0) {
      topIsObject_ = isObject;
      topKind_ = isObject ? "an object" : "an array";
    }
    if (depth_ == 1) take(Kind::kOther, nullptr);
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  void take(Kind kind, string_t* value) {
    const TextField* target = pending_;
    pending_ = nullptr;
    if (target == nullptr || kind == Kind::kNull) return;
    if (kind == Kind::kString) {
      assignments.push_back({target, std::move(*value)});
    } else {
      assignments.push_back({target, std::nullopt});
    }
  }

  TextFields fields_;
  const TextField* pending_ = nullptr;
  int depth_ = 0;
  bool topIsObject_ = false;
  const char* topKind_ = "nothing";
  std::string parseProblem_;
};

// Walks `content` with `walker`; returns why it is not one JSON object.
std::optional<std::string> walk(std::string_view content, TopLevelMembers& walker) {
  // The parser takes a NUL byte for the end of the input; in JSON text it is
  // never valid, so whatever follows it must not make the document pass.
  if (holdsNulByte(content)) return positionOf(content, content.find('\0')) + ": NUL byte";
  if (content.empty()) return "it is empty";
  if (!nlohmann::json::sax_parse(content, &walker)) return walker.parseProblem();
  if (!walker.topIsObject()) {
    return std::string("the top-level value is ") + walker.topKind() + ", not an object";
  }
  return std::nullopt;
}

}  // namespace

const TextField* matchingField(std::string_view key, TextFields fields) {
  for (const TextField& f : fields) {
    if (f.key == key) return &f;
  }
  for (const TextField& f : fields) {
    if (equalsIgnoringCase(f.key, key)) return &f;
  }
  return nullptr;
}

void decodeTextFields(std::string_view content, TextFields fields) {
  TopLevelMembers walker(fields);
  if (walk(content, walker)) return;
  for (Assignment& a : walker.assignments) {
    if (a.text) {
      *a.target->field = std::move(*a.text);
    } else {
      a.target->field->clear();
    }
  }
}

std::optional<std::string> jsonObjectProblem(std::string_view content) {
  TopLevelMembers walker({});
  return walk(content, walker);
}

void decodeParsedTextFields(const nlohmann::ordered_json& value, TextFields fields) {
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    const TextField* target = matchingField(key, fields);
    if (target == nullptr || member.is_null()) continue;
    if (member.is_string()) {
      *target->field = member.get_ref<const std::string&>();
    } else {
      target->field->clear();
    }
  }
}
