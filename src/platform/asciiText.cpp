#include "platform/asciiText.h"

#include <algorithm>

namespace {

char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upperByte(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string asciiLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), lowerByte);
  return text;
}

std::string asciiUpper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), upperByte);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerByte(x) == lowerByte(y);
         });
}
