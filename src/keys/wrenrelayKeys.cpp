// wrenrelay-keys: the relay's companion for what it cannot make itself, run
// in the relay's working directory: xChatKeys.json, the X Chat keys of the
// account in twitterConfig.json, and the OAuth 2.0 user tokens. This unit
// reads the command line and hands over to the subcommand, each in its own
// unit. README, "Getting the keys", says which command fits which account.
#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/authorizeCommand.h"
#include "keys/generateCommand.h"
#include "keys/statusCommand.h"
#include "keys/subscriptionCommand.h"
#include "keys/unlockCommand.h"
#include "platform/console.h"
#include "platform/coreDumps.h"
#include "platform/logLine.h"
#include "platform/settingsFile.h"
#include "twitterConfigClient.h"

namespace {

using Options = std::vector<std::string_view>;

bool has(const Options& options, std::string_view option) {
  return std::find(options.begin(), options.end(), option) != options.end();
}

Overwrite overwriteOf(const Options& options) {
  return has(options, "--replace") ? Overwrite::kAllowed : Overwrite::kNever;
}

// authorize takes the settings of twitterConfig.json as they are.
int authorize() {
  TwitterConfig config;
  if (std::optional<std::string> problem =
          decodeTwitterConfig(readSettingsFile(kTwitterConfigFileName), config)) {
    logLine(*problem);
    return 1;
  }
  return runAuthorize(config);
}

struct Subcommand {
  std::string_view name;
  std::vector<std::string_view> options;  // the flags it takes, each at most once
  std::string_view summary;
  int (*run)(const Options& options);
};

const Subcommand kSubcommands[] = {
    {"authorize",
     {},
     "get OAuth 2.0 user tokens for the app (xTokens.json) through the browser",
     [](const Options&) { return authorize(); }},
    {"status",
     {},
     "what X holds for the account, and whether xChatKeys.json matches it",
     [](const Options&) { return runStatus(); }},
    {"generate",
     {"--replace"},
     "new X Chat keys for an account without any, registered, in xChatKeys.json",
     [](const Options& options) { return runGenerate(overwriteOf(options)); }},
    {"unlock",
     {"--replace", "--pin-stdin"},
     "an account's X Chat keys from X's secure key backup, with its PIN, in xChatKeys.json",
     [](const Options& options) {
       return runUnlock(overwriteOf(options), has(options, "--pin-stdin")
                                                  ? PinSource::kStandardInput
                                                  : PinSource::kTerminal);
     }},
    {"unsubscribe",
     {},
     "remove the relay's X Activity API subscription (X Chat in real time)",
     [](const Options&) { return runUnsubscribe(); }},
};

std::string usageText() {
  std::string text = "usage: wrenrelay-keys COMMAND\n";
  for (const Subcommand& command : kSubcommands) {
    std::string synopsis(command.name);
    for (std::string_view option : command.options) synopsis.append(" [").append(option) += "]";
    synopsis.resize(std::max<size_t>(synopsis.size() + 2, 22), ' ');
    text.append("  ").append(synopsis).append(command.summary).append("\n");
  }
  return text;
}

// Whether `options` are flags `command` takes, none twice.
bool takes(const Subcommand& command, const Options& options) {
  for (size_t i = 0; i < options.size(); ++i) {
    if (!has(command.options, options[i])) return false;
    if (std::find(options.begin() + i + 1, options.end(), options[i]) != options.end()) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Console write failures are ignored; a closed pipe must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Private keys and the PIN pass through this process.
  keepSecretsOutOfCoreDumps();

  Options args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    writeOut(usageText());
    return 0;
  }
  if (!args.empty()) {
    Options options(args.begin() + 1, args.end());
    for (const Subcommand& command : kSubcommands) {
      if (command.name == args[0] && takes(command, options)) return command.run(options);
    }
  }
  writeErr(usageText());
  return 2;
}
