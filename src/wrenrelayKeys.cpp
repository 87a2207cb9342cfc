// wrenrelay-keys: makes and checks xChatKeys.json, the X Chat keys of the
// account in twitterConfig.json, in the working directory. The subcommands
// live in their own units; this one reads the command line and hands over.
// README, "Getting the keys", says which command fits which account.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "generateCommand.h"
#include "platform/console.h"
#include "statusCommand.h"
#include "unlockCommand.h"

namespace {

constexpr std::string_view kUsage =
    "usage: wrenrelay-keys status | generate [--replace] | unlock\n";

int usage() {
  writeErr(kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Console write failures are ignored; a closed pipe must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Private keys pass through this process: no core dump and no ptrace by
  // other processes of the user may show them. The helper process loses the
  // flag when it starts another program, but keeps the core-file limit of
  // zero, so that it leaves no core file either.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const struct rlimit noCore = {};  // soft and hard limit 0
  ::setrlimit(RLIMIT_CORE, &noCore);

  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::string_view command = args.front();
  if ((command == "--help" || command == "-h" || command == "help") && args.size() == 1) {
    writeOut(kUsage);
    return 0;
  }
  std::vector<std::string_view> options(args.begin() + 1, args.end());
  if (command == "status" && options.empty()) return runStatus();
  if (command == "generate" && options.empty()) return runGenerate(false);
  if (command == "generate" && options.size() == 1 && options[0] == "--replace") {
    return runGenerate(true);
  }
  if (command == "unlock" && options.empty()) return runUnlock();
  return usage();
}
