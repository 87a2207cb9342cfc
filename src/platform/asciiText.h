// ASCII letter case for protocol text (header names, host names, keys): only
// A-Z and a-z are changed or matched, whatever the locale, so bytes of UTF-8
// text are never touched. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

// `text` with A-Z turned into a-z.
std::string asciiLower(std::string text);

// `text` with a-z turned into A-Z.
std::string asciiUpper(std::string text);

// Whether `a` and `b` are equal but for ASCII letter case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
