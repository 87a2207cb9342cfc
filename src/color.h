// One line of text on standard output in a bold foreground colour: the
// colour's SGR sequence, the text and a line feed, then the reset, in one
// unbuffered write. The reset therefore opens the next line. The sequences are
// written whether or not standard output is a terminal.
#pragma once

#include <string>
#include <string_view>

namespace Color {

void Red(std::string_view t);
void Green(std::string_view t);
void Yellow(std::string_view t);
void Blue(std::string_view t);
void Purple(std::string_view t);
void Cyan(std::string_view t);
void DarkGray(std::string_view t);

// The bytes Green(t) writes, for a caller that writes them in one go with the
// text before them.
std::string GreenLine(std::string_view t);

}  // namespace Color
