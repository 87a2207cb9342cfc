#include "platform/settingsDecoder.h"

#include <strings.h>

#include <optional>
#include <vector>

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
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

  bool null() override { return scalar(Kind::kNull, nullptr); }
  bool boolean(bool) override { return scalar(Kind::kOther, nullptr); }
  bool number_integer(number_integer_t) override { return scalar(Kind::kOther, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::kOther, nullptr); }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(Kind::kOther, nullptr);
  }
  bool string(string_t& value) override { return scalar(Kind::kString, &value); }
  bool binary(binary_t&) override { return scalar(Kind::kOther, nullptr); }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ == 1) pending_ = matchingField(name, fields_);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool topIsObject() const { return topIsObject_; }

 private:
  enum class Kind { kNull, kString, kOther };

  bool scalar(Kind kind, string_t* value) {
    if (depth_ == 1) take(kind, value);
    return true;
  }

  bool open(bool isObject) {
    if (depth_ == 0) topIsObject_ = isObject;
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
};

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
  // The parser takes a NUL byte for the end of the input; in JSON text it is
  // never valid, so whatever follows it must not make the document pass.
  if (content.find('\0') != std::string_view::npos) return;
  TopLevelMembers walker(fields);
  if (!nlohmann::json::sax_parse(content, &walker) || !walker.topIsObject()) return;
  for (Assignment& a : walker.assignments) {
    if (a.text) {
      *a.target->field = std::move(*a.text);
    } else {
      a.target->field->clear();
    }
  }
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
