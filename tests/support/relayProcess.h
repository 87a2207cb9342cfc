// Running the built relay as a child process: a temporary working directory
// with its settings files, and a RelayProcess that owns the child and the
// threads reading its console. Each object belongs to the thread that made it.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "oauthCheck.h"
#include "twitter_api/twitterClient.h"

class FakeHomeserver;
class FakeTwitter;
class FakeXApi;
class FakeXChatApi;

// A fresh directory under $TMPDIR (or /tmp), removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& name, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

struct MatrixSettings {
  std::string server;
  std::string user;
  std::string password;
  std::string roomId;
  std::string deviceId{};  // written only when set
};

struct TwitterSettings {
  std::string screenName;
  TwitterKeys keys;
  std::string apiEndpoint;
  std::string streamEndpoint;
  // Further members: each key with the JSON text of its value.
  std::vector<std::pair<std::string, std::string>> moreMembers{};
};

// Settings that point at the stand-ins, with their credentials.
MatrixSettings matrixSettingsFor(const FakeHomeserver& homeserver,
                                 std::string roomId = "!wren:localhost");
TwitterSettings twitterSettingsFor(const FakeTwitter& twitter);
// The dm_events intake against the stand-in X API, polling every second.
TwitterSettings twitterSettingsFor(const FakeXApi& api);
// The x_chat intake against the stand-in X Chat API, polling every second
// ("x_chat_delivery": "poll"; a stream test removes that member).
TwitterSettings twitterSettingsFor(const FakeXChatApi& api, std::string screenName = "relayowner");
// xChatKeys.json with the keys of `world`'s account, mode `mode`.
void writeXChatKeyFile(const TempDir& dir, const nlohmann::json& world, mode_t mode = 0600);

// The relay's own Twitter client for the stand-in, for tests that drive the
// Twitter stages in this process.
TwitterClient twitterClientFor(const FakeTwitter& twitter);
TwitterClient twitterClientFor(const FakeXChatApi& api);

// matrixConfig.json and twitterConfig.json as the relay reads them.
void writeMatrixConfig(const TempDir& dir, const MatrixSettings& settings);
void writeTwitterConfig(const TempDir& dir, const TwitterSettings& settings);

// How a child ended: an exit status, or the signal that ended it.
struct ProcessEnd {
  int exitCode = -1;   // -1 when a signal ended it
  int termSignal = 0;  // 0 when it exited
};

struct RelayOptions {
  std::string binary = WRENRELAY_BINARY;
  std::vector<std::string> arguments;
  // Added to (or replacing) the inherited environment. The defaults keep
  // requests to the stand-ins away from any proxy the environment names.
  std::vector<std::pair<std::string, std::string>> environment = {
      {"no_proxy", "127.0.0.1,localhost"}, {"NO_PROXY", "127.0.0.1,localhost"}};
  // Also copy the child's console to this process's own as it comes.
  bool echoConsole = false;
  // Standard input from a new pseudo-terminal instead of /dev/null: what the
  // test types goes through writeTerminal(), and what the terminal echoes
  // shows in terminalText().
  bool terminalInput = false;
  // Core files of any size allowed, as after `ulimit -c unlimited`: the soft
  // core-file limit raised to the hard one.
  bool coreFiles = false;
  // A file-size limit in bytes, as after `ulimit -f`: writing past it fails
  // with EFBIG (SIGXFSZ is ignored), as on a full disk.
  std::optional<rlim_t> fileSizeLimit;
  // Standard input from a pipe that holds this text and then ends, instead
  // of /dev/null (without terminalInput).
  std::optional<std::string> pipedInput;
};

// The processes whose parent is `parent` and that have not ended (no
// zombies), as /proc lists them now.
std::vector<pid_t> liveChildrenOf(pid_t parent);
// One of them (the relay has at most one: its X Chat helper), or nullopt.
std::optional<pid_t> liveChildOf(pid_t parent);

// The child runs in `workingDir` with standard input from /dev/null (or a
// pseudo-terminal, when asked). It is
// killed when the thread that started it ends (so a test process that dies
// leaves no relay behind) and by the destructor if it still runs.
class RelayProcess {
 public:
  explicit RelayProcess(const std::filesystem::path& workingDir, RelayOptions options = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  pid_t pid() const { return pid_; }

  bool waitForStdout(std::string_view text, std::chrono::milliseconds timeout) const;
  bool waitForStderr(std::string_view text, std::chrono::milliseconds timeout) const;
  // Everything the child has written so far: also what it wrote before an
  // event the test has just seen (a request, a file), even when the reading
  // threads have not come to it yet.
  std::string stdoutText() const;
  std::string stderrText() const;
  // The terminal of RelayOptions::terminalInput: typing, and its echo.
  void writeTerminal(std::string_view text);
  std::string terminalText() const;
  // Whether the terminal echoes what is typed; nullopt without a terminal.
  std::optional<bool> terminalEchoes() const;

  // Sends `sig` to the child unless it has already ended.
  void signal(int sig);
  // Waits until the child's main thread sits in sigwait(): from then on it
  // handles SIGINT and SIGTERM instead of dying by their default action.
  bool waitUntilAwaitingSignal(std::chrono::milliseconds timeout) const;
  // Waits for the child to end and for its console to be read to the end.
  std::optional<ProcessEnd> waitExit(std::chrono::milliseconds timeout);

 private:
  struct Output;
  bool waitFor(const Output& output, std::string_view text,
               std::chrono::milliseconds timeout) const;
  // The reading thread of `output`, until the child's side is closed.
  void readAll(Output& output);
  // Appends what `output` holds at this moment without waiting for more;
  // called with mutex_ held.
  void takeAvailable(Output& output) const;
  void reap();

  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::unique_ptr<Output> stdout_;
  std::unique_ptr<Output> stderr_;
  std::unique_ptr<Output> terminal_;
  int terminalFd_ = -1;  // owned by terminal_
  std::optional<ProcessEnd> end_;
  std::thread stdoutReader_;
  std::thread stderrReader_;
  std::thread terminalReader_;
  std::thread reaper_;
};

// Success when `text` holds none of `secrets`, neither as it is nor
// percent-encoded; expectNoSecrets() is the EXPECT of it, `where` naming the
// text in the message.
::testing::AssertionResult holdsNoSecret(std::string_view text,
                                         const std::vector<std::string>& secrets);
void expectNoSecrets(std::string_view text, const std::vector<std::string>& secrets,
                     std::string_view where = "the text");
// Every run's standard output and error hold none of `secrets`, and its
// standard error nothing but log lines.
void expectQuietRuns(const std::vector<std::unique_ptr<RelayProcess>>& runs,
                     const std::vector<std::string>& secrets);
// The homeserver account's password and token and the Twitter secrets of
// `keys`: what no console of a relay run may show.
std::vector<std::string> standinSecretsOf(const FakeHomeserver& homeserver,
                                          const TwitterKeys& keys);
