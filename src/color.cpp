#include "color.h"

#include "platform/console.h"

namespace {

void colouredLine(std::string_view sequence, std::string_view t) {
  writeOut(sequence);
  writeLine(t);
  writeOut("\x1b[0m");
}

}  // namespace

namespace Color {

void Red(std::string_view t) { colouredLine("\x1b[31;1m", t); }
void Green(std::string_view t) { colouredLine("\x1b[32;1m", t); }
void Yellow(std::string_view t) { colouredLine("\x1b[33;1m", t); }
void Blue(std::string_view t) { colouredLine("\x1b[34;1m", t); }
void Purple(std::string_view t) { colouredLine("\x1b[35;1m", t); }
void Cyan(std::string_view t) { colouredLine("\x1b[36;1m", t); }
void DarkGray(std::string_view t) { colouredLine("\x1b[90;1m", t); }

}  // namespace Color
