// The one owner of a child process and its two pipes: the child reads lines on
// its standard input and answers lines on its standard output; its standard
// error is the relay's. Every wait is bounded and sleeps in poll(). Not
// synchronised: one thread owns a ChildProcess. The process must ignore
// SIGPIPE (main() does), so that writing to a child that died fails instead.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ownedFd.h"

// The absolute path of `program` found in the directories of $PATH (as a
// shell would), or nullopt. A name holding "/" is taken as it is when it is
// an executable file.
std::optional<std::string> findOnPath(std::string_view program);

// Where a helper's script `folder`/helper.mjs is, for a binary at
// `executable`: beside it in the build tree, or in ../lib/wrenrelay when
// installed.
std::vector<std::string> installedScriptCandidates(const std::string& executable,
                                                   std::string_view folder);
// The first candidate that exists for the running binary (/proc/self/exe);
// `tried` gets every candidate.
std::optional<std::string> findInstalledScript(std::string_view folder,
                                               std::vector<std::string>& tried);

enum class LineEnd {
  kLine,      // a whole line came
  kTimedOut,  // no whole line within the limit; the bytes so far are kept for the next read
  kClosed,    // the child closed its output (it ended or is ending), or a line was too long
};

struct ChildLine {
  LineEnd end = LineEnd::kClosed;
  std::string line;  // without its line feed; only for kLine
};

class ChildProcess {
 public:
  // A line longer than this is taken as a broken child.
  static constexpr size_t kLongestLine = 64 * 1024 * 1024;

  ChildProcess() = default;
  // Ends the child as stop() does.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `argv` (argv[0] an absolute path) with the relay's environment,
  // the two pipes as its standard input and output, the relay's standard
  // error, and no other descriptor. It is sent SIGKILL when the thread that
  // started it ends, so it never outlives the relay. Returns why it could not
  // start (the program cannot be run, no pipes), or nullopt.
  std::optional<std::string> start(std::vector<std::string> argv);

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes `line` and a line feed within `limit`. False when the child does
  // not take it in time or has closed its input.
  bool writeLine(std::string_view line, std::chrono::milliseconds limit);

  // Waits at most `limit` for the next whole line.
  ChildLine readLine(std::chrono::milliseconds limit);

  // Closes the child's input (a well-behaved child ends then), gives it
  // `grace` to end, kills it when it has not, and reaps it. Nothing when no
  // child runs.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

  // Stops the child at once (SIGKILL) and reaps it.
  void kill();

  // kill(), then start() with the same arguments.
  std::optional<std::string> restart();

 private:
  void closePipes();
  // Waits for the child to end (after SIGKILL, for kKillFirst) and closes
  // the pipes.
  enum class Reap { kEnded, kKillFirst };
  void reap(Reap how);

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  OwnedFd toChild_;
  OwnedFd fromChild_;
  std::string pending_;  // bytes read after the last whole line
};
