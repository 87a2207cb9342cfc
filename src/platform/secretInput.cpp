#include "platform/secretInput.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/console.h"

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the handlers restore; set before they are installed.
struct termios savedTerminal {};

void restoreTerminalAndEnd(int signal) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  // The handler was reset to the default on entry (SA_RESETHAND), and the
  // signal is blocked until it returns: the process then ends by it.
  ::raise(signal);
}

// One line into `secret`, a byte at a time so that nothing past it is taken
// from the input. Its buffer is reserved once, so that no copy of the secret
// is left behind by a reallocation.
std::optional<std::string> readLineInto(std::string& secret) {
  secret.clear();
  secret.reserve(kLongestSecretLine + 1);
  for (;;) {
    char c = 0;
    ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::string("reading the PIN failed: ") + std::strerror(errno);
    if (got == 0 || c == '\n') break;
    if (secret.size() == kLongestSecretLine) {
      return "the PIN is longer than " + std::to_string(kLongestSecretLine) + " bytes";
    }
    secret.push_back(c);
  }
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return std::nullopt;
}

}  // namespace

bool standardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<std::string> readHiddenLine(std::string_view prompt, std::string& secret) {
  if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
    return std::string("cannot read the terminal's settings: ") + std::strerror(errno);
  }
  struct sigaction restoring {};
  restoring.sa_handler = restoreTerminalAndEnd;
  restoring.sa_flags = SA_RESETHAND;
  sigemptyset(&restoring.sa_mask);
  struct sigaction previous[std::size(kEndingSignals)] = {};
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    ::sigaction(kEndingSignals[i], &restoring, &previous[i]);
  }
  struct termios hidden = savedTerminal;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  hidden.c_lflag |= ECHONL;  // the line feed still ends the prompt's line
  std::optional<std::string> failure;
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden) != 0) {
    failure = std::string("cannot turn off the terminal's echo: ") + std::strerror(errno);
  } else {
    writeOut(prompt);
    failure = readLineInto(secret);
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    ::sigaction(kEndingSignals[i], &previous[i], nullptr);
  }
  return failure;
}

std::optional<std::string> readPipedLine(std::string& secret) { return readLineInto(secret); }
