// Entry and start-up sequence: the banner, then the Matrix, Twitter and
// listening stages in order under their headings. Stages report nothing back;
// each prints or logs its own failures.
#include <csignal>

#include "color.h"
#include "matrix.h"
#include "platform/console.h"

int main() {
  // Console write failures are ignored; a closed pipe must not end the relay.
  std::signal(SIGPIPE, SIG_IGN);

  Color::Green("wrenrelay");
  Color::Yellow("version: " WRENRELAY_VERSION);
  Color::Green("bridge wrenrelay");
  writeLine("configuring");
  Color::Purple("------matrix------");
  readMatrixConfig();
  loginMatrix();
  writeOut("matrix token: ");
  Color::Cyan(matrixToken.AccessToken.empty() ? "" : "********");
  writeLine("");
  Color::Purple("------twitter------");
  return 0;
}
