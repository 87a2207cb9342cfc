// What both demos share: their own lines on the console, and the orderly end
// of a relay that waits for a signal. Main thread of a demo only.
#pragma once

#include <csignal>
#include <iostream>
#include <string>

#include "relayProcess.h"

inline void say(const std::string& line) { std::cout << "demo: " << line << std::endl; }

// Checks the demo's one argument, the relay to run, and keeps a closed pipe
// from ending the demo (the relay's console is copied to ours). False, after
// the usage line, when the argument is missing.
inline bool startDemo(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " PATH-TO-WRENRELAY\n";
    return false;
  }
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

inline std::string describe(const ProcessEnd& end) {
  if (end.termSignal != 0) return "ended by signal " + std::to_string(end.termSignal);
  return "exited with status " + std::to_string(end.exitCode);
}

// Sends SIGINT to `relay`, which must be waiting for a signal by now, and
// says how it ended. Returns the demo's exit status: 0 when `ok` held and
// the relay stopped.
inline int stopInOrder(RelayProcess& relay, bool ok) {
  using namespace std::chrono_literals;
  if (!relay.waitUntilAwaitingSignal(5s)) say("the relay did not wait for a signal");
  say("sending SIGINT to the relay");
  relay.signal(SIGINT);
  std::optional<ProcessEnd> end = relay.waitExit(4s);
  if (!end) {
    say("the relay did not stop after SIGINT; killing it");
    return 1;
  }
  say("the relay " + describe(*end));
  say(ok ? "done" : "done, with the problems above");
  return ok ? 0 : 1;
}
