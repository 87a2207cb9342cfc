// One line of text on standard output in a bold foreground colour: the
// colour's SGR sequence, the text and a line feed, then the reset, as three
// separate unbuffered writes. The reset therefore opens the next line. The
// sequences are written whether or not standard output is a terminal.
#pragma once

#include <string_view>

namespace Color {

void Red(std::string_view t);
void Green(std::string_view t);
void Yellow(std::string_view t);
void Blue(std::string_view t);
void Purple(std::string_view t);
void Cyan(std::string_view t);
void DarkGray(std::string_view t);

}  // namespace Color
