#include "color.h"

#include <string>

#include "platform/console.h"

namespace {

constexpr std::string_view kReset = "\x1b[0m";

constexpr std::string_view kGreen = "\x1b[32;1m";

std::string colouredText(std::string_view sequence, std::string_view t) {
  std::string line;
  line.reserve(sequence.size() + t.size() + 1 + kReset.size());
  line.append(sequence).append(t).append(1, '\n').append(kReset);
  return line;
}

// The sequence, the line and the reset go out in one write: the same bytes as
// three writes in turn, but one wake-up for whoever reads the console.
void colouredLine(std::string_view sequence, std::string_view t) {
  writeOut(colouredText(sequence, t));
}

}  // namespace

namespace Color {

void Red(std::string_view t) { colouredLine("\x1b[31;1m", t); }
void Green(std::string_view t) { colouredLine(kGreen, t); }
void Yellow(std::string_view t) { colouredLine("\x1b[33;1m", t); }
void Blue(std::string_view t) { colouredLine("\x1b[34;1m", t); }
void Purple(std::string_view t) { colouredLine("\x1b[35;1m", t); }
void Cyan(std::string_view t) { colouredLine("\x1b[36;1m", t); }
void DarkGray(std::string_view t) { colouredLine("\x1b[90;1m", t); }

std::string GreenLine(std::string_view t) { return colouredText(kGreen, t); }

}  // namespace Color
