// Recognising well-formed UTF-8 (the byte ranges of Table 3-7 of the Unicode
// Standard: no overlong forms, no surrogates, nothing past U+10FFFF), for the
// passes that repair or clean outside text. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

// U+FFFD REPLACEMENT CHARACTER, in UTF-8: what stands for bytes or
// characters that cannot be kept.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence that `text` starts with, or 0 when
// it starts with none. Then `badLength`, when given, is set to the length of
// the maximal ill-formed part to replace: the valid prefix of a truncated
// sequence, or the one byte.
size_t utf8SequenceLength(std::string_view text, size_t* badLength = nullptr);
