#include "platform/decimalNumber.h"

#include <algorithm>
#include <charconv>

bool isDigits(std::string_view text, size_t longest) {
  return !text.empty() && text.size() <= longest &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> decimalUint64(std::string_view digits) {
  // from_chars takes no '+', but would take a '-' for a signed type: both
  // are refused here whatever the type.
  if (!isDigits(digits)) return std::nullopt;
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

bool decimalLess(std::string_view a, std::string_view b) {
  // Without leading zeros, the longer is the larger.
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}
