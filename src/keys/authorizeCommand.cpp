#include "keys/authorizeCommand.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/console.h"
#include "platform/logLine.h"
#include "platform/stateFile.h"
#include "twitter_api/oauth2Tokens.h"
#include "xTokens.h"

namespace {

// A redirect address is a few hundred bytes; anything longer is no paste.
constexpr size_t kLongestLine = 8192;

// Turns the terminal's echo off for as long as it lives, when standard input
// is a terminal: the pasted address holds the code.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  termios saved_{};
  bool active_ = false;
};

// One line of standard input without its line feed; nullopt at the end of
// input or on a read error before any line feed.
std::optional<std::string> readInputLine() {
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    if (line.size() < kLongestLine) line.push_back(c);
  }
}

int failWith(const std::string& line) {
  logLine(line);
  return 1;
}

}  // namespace

int runAuthorize(const TwitterConfig& config) {
  if (config.OAuth2ClientId.empty() || config.OAuth2RedirectUri.empty()) {
    return failWith(
        "twitterConfig.json: authorize needs \"oauth2_client_id\" and \"oauth2_redirect_uri\" "
        "(the app's OAuth 2.0 client ID and its callback address, as the developer console "
        "shows them)");
  }
  // Held to the end: the relay holds it while it runs, and the tokens it
  // renews would end the ones written here, or these its.
  StateLockAttempt lock = tryStateLock(kStateLockFileName);
  if (lock.heldElsewhere) {
    return failWith(
        "the relay (or another wrenrelay-keys) runs in this directory and owns "
        "xTokens.json: stop it, authorize, then start it again");
  }
  if (!lock.lock) return failWith(lock.failure + "; nothing was changed");
  std::optional<std::string> verifier = freshCodeVerifier();
  std::optional<std::string> state = freshState();
  if (!verifier || !state) return failWith("the random source failed; nothing was changed");

  writeLine(
      "Open this address in a browser where the X account is logged in, and authorize the "
      "app:");
  writeLine(authorizationAddress(config.OAuth2ClientId, config.OAuth2RedirectUri, kIntakeScopes,
                                 *state, codeChallenge(*verifier)));
  writeLine("X then sends the browser to " + config.OAuth2RedirectUri +
            " (the page need not load). Paste that whole address here within 30 seconds:");
  std::optional<std::string> pasted;
  {
    // Before the prompt: turning the echo off drops input typed before it.
    EchoOff echoOff;
    writeOut("redirect address: ");
    pasted = readInputLine();
    // The owner's line feed was not echoed either.
    if (echoOff.active()) writeLine("");
  }
  if (!pasted) return failWith("no address was pasted; nothing was changed");
  if (pasted->find(kAuthorizationAddress) != std::string::npos) {
    return failWith(
        "that is the authorization address itself: open it in the browser and paste "
        "the address X leads to afterwards; nothing was changed");
  }
  std::optional<RedirectAnswer> redirect = parseRedirect(*pasted);
  if (!redirect) {
    return failWith(
        "that is not the redirect address (no address with a query); nothing was "
        "changed");
  }
  if (redirect->state != *state) {
    return failWith(
        "the address answers another authorization (its state differs); run "
        "`wrenrelay-keys authorize` again and paste the address it leads to");
  }
  if (!redirect->error.empty()) {
    return failWith("X did not authorize the app (" + logSafe(redirect->error) +
                    "); nothing was changed");
  }
  if (redirect->code.empty()) return failWith("the address holds no code; nothing was changed");

  TokenAnswer answer = requestTokens(
      codeRequest(oauth2ClientFor(config), redirect->code, config.OAuth2RedirectUri, *verifier));
  if (answer.outcome == TokenOutcome::kRefused) {
    return failWith(answer.failure +
                    ": X refused the code (it lasts 30 seconds, once; the redirect address must be "
                    "the app's exactly); run `wrenrelay-keys authorize` again");
  }
  if (answer.outcome != TokenOutcome::kGranted) {
    return failWith(answer.failure + "; nothing was changed");
  }
  if (std::optional<std::string> failure =
          replaceStateFile(kXTokensFileName, xTokensFileText(answer.tokens))) {
    return failWith(*failure +
                    "; the tokens X granted are lost: run `wrenrelay-keys authorize` "
                    "again");
  }
  writeLine(std::string(kXTokensFileName) + " written: access for " +
            logSafe(answer.tokens.scope.empty() ? "the scopes asked for" : answer.tokens.scope));
  return 0;
}
