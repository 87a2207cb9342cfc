// The readers of decimal digits for every parser of the program: a digit
// check, the 64-bit number the digits stand for, and the comparison of two
// digit strings of any length as numbers. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The most digits a 64-bit number has (2^64 - 1 has 20).
inline constexpr size_t kUint64Digits = 20;

// At least one decimal digit and nothing else, and at most `longest` of them.
bool isDigits(std::string_view text, size_t longest = std::string_view::npos);

// The number `digits` stands for: decimal digits only (leading zeros
// allowed, no sign), at most 2^64 - 1; nullopt otherwise.
std::optional<std::uint64_t> decimalUint64(std::string_view digits);

// Whether the digit string `a` is a smaller number than `b`, whatever their
// length. REQUIRES: both are digits only.
bool decimalLess(std::string_view a, std::string_view b);
