// wrenrelay-keys: the relay's companion for the credentials it cannot make
// itself. Reads twitterConfig.json from the working directory like the relay
// and runs one subcommand.
#include <csignal>
#include <optional>
#include <string>
#include <string_view>

#include "authorizeCommand.h"
#include "platform/console.h"
#include "platform/logLine.h"
#include "platform/settingsFile.h"
#include "twitterConfigClient.h"

namespace {

struct Subcommand {
  std::string_view name;
  std::string_view summary;
  int (*run)(const TwitterConfig& config);
};

constexpr Subcommand kSubcommands[] = {
    {"authorize", "get OAuth 2.0 user tokens for the app (xTokens.json) through the browser",
     runAuthorize},
};

int usage() {
  std::string text = "usage: wrenrelay-keys COMMAND\n";
  for (const Subcommand& command : kSubcommands) {
    text.append("  ").append(command.name).append("  ").append(command.summary).append("\n");
  }
  writeErr(text);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Console write failures are ignored; a closed pipe must not end the command.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) return usage();
  for (const Subcommand& command : kSubcommands) {
    if (command.name != argv[1]) continue;
    TwitterConfig config;
    if (std::optional<std::string> problem =
            decodeTwitterConfig(readSettingsFile("twitterConfig.json"), config)) {
      logLine(*problem);
      return 1;
    }
    return command.run(config);
  }
  return usage();
}
