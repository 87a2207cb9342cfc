#include "relayProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "consoleText.h"
#include "fakeHomeserver.h"
#include "fakeTwitter.h"
#include "fakeXApi.h"
#include "fakeXChatApi.h"
#include "platform/ownedFd.h"
#include "twitterConfigClient.h"

extern char** environ;

namespace {

std::system_error systemError(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

std::vector<std::string> childEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool overridden = false;
    for (const auto& [name, value] : overrides) {
      if (text.starts_with(name + "=")) overridden = true;
    }
    if (!overridden) entries.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::pair<OwnedFd, OwnedFd> newPipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw systemError("pipe2");
  return {OwnedFd(ends[0]), OwnedFd(ends[1])};
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/wrenrelay-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw systemError("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, std::string_view text) const {
  std::ofstream file(path_ / name, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.close();
  if (!file) throw std::runtime_error("cannot write " + (path_ / name).string());
}

MatrixSettings matrixSettingsFor(const FakeHomeserver& homeserver, std::string roomId) {
  const HomeserverAccount& account = homeserver.account();
  return {homeserver.baseUrl(), account.user, account.password, std::move(roomId)};
}

TwitterSettings twitterSettingsFor(const FakeTwitter& twitter) {
  return {std::string(kOwnerScreenName), twitter.keys(), twitter.apiEndpoint(),
          twitter.streamEndpoint()};
}

TwitterSettings twitterSettingsFor(const FakeXApi& api) {
  TwitterSettings settings;
  settings.screenName = kOwnerScreenName;
  settings.keys = api.keys();
  settings.apiEndpoint = api.apiEndpoint();
  settings.moreMembers = {{"intake", "\"dm_events\""}, {"poll_seconds", "1"}};
  return settings;
}

TwitterSettings twitterSettingsFor(const FakeXChatApi& api, std::string screenName) {
  TwitterSettings settings;
  settings.screenName = std::move(screenName);
  settings.keys = api.keys();
  settings.apiEndpoint = api.apiEndpoint();
  settings.moreMembers = {
      {"intake", "\"x_chat\""}, {"poll_seconds", "1"}, {"x_chat_delivery", "\"poll\""}};
  return settings;
}

void writeXChatKeyFile(const TempDir& dir, const nlohmann::json& world, mode_t mode) {
  const nlohmann::json& account = world["account"];
  dir.write("xChatKeys.json", nlohmann::json{{"private_keys", account["private_keys"]},
                                             {"key_version", account["key_version"]}}
                                  .dump());
  ::chmod((dir.path() / "xChatKeys.json").c_str(), mode);
}

namespace {

TwitterConfig twitterConfigFor(const TwitterKeys& keys, std::string apiEndpoint) {
  TwitterConfig config;
  config.ConsumerKey = keys.consumerKey;
  config.ConsumerSecret = keys.consumerSecret;
  config.AccessToken = keys.accessToken;
  config.AccessTokenSecret = keys.accessTokenSecret;
  config.ApiEndpoint = std::move(apiEndpoint);
  return config;
}

}  // namespace

TwitterClient twitterClientFor(const FakeTwitter& twitter) {
  TwitterConfig config = twitterConfigFor(twitter.keys(), twitter.apiEndpoint());
  config.StreamEndpoint = twitter.streamEndpoint();
  return twitterClientFor(config);
}

TwitterClient twitterClientFor(const FakeXChatApi& api) {
  return twitterClientFor(twitterConfigFor(api.keys(), api.apiEndpoint()));
}

void writeMatrixConfig(const TempDir& dir, const MatrixSettings& settings) {
  nlohmann::ordered_json config{{"server", settings.server},
                                {"user", settings.user},
                                {"password", settings.password},
                                {"room_id", settings.roomId}};
  if (!settings.deviceId.empty()) config["device_id"] = settings.deviceId;
  dir.write("matrixConfig.json", config.dump(2) + "\n");
}

void writeTwitterConfig(const TempDir& dir, const TwitterSettings& settings) {
  nlohmann::ordered_json config{{"screenName", settings.screenName},
                                {"consumer_key", settings.keys.consumerKey},
                                {"consumer_secret", settings.keys.consumerSecret},
                                {"access_token", settings.keys.accessToken},
                                {"access_token_secret", settings.keys.accessTokenSecret},
                                {"api_endpoint", settings.apiEndpoint},
                                {"stream_endpoint", settings.streamEndpoint}};
  for (const auto& [key, json] : settings.moreMembers) {
    config[key] = nlohmann::ordered_json::parse(json);
  }
  dir.write("twitterConfig.json", config.dump(2) + "\n");
}

struct RelayProcess::Output {
  OwnedFd fd;  // the read end of the child's pipe or terminal
  int echoFd = -1;
  std::string text;
  bool ended = false;
};

RelayProcess::RelayProcess(const std::filesystem::path& workingDir, RelayOptions options)
    : stdout_(std::make_unique<Output>()),
      stderr_(std::make_unique<Output>()),
      terminal_(std::make_unique<Output>()) {
  // Everything the child needs is made before fork(): between fork() and
  // exec only async-signal-safe calls are allowed in a threaded process.
  // Absolute, since the child changes directory before exec.
  std::vector<std::string> arguments{std::filesystem::absolute(options.binary).string()};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environment = childEnvironment(options.environment);
  std::vector<char*> argv = pointersTo(arguments);
  std::vector<char*> envp = pointersTo(environment);
  std::string directory = workingDir.string();
  auto [stdoutRead, stdoutWrite] = newPipe();
  auto [stderrRead, stderrWrite] = newPipe();
  // Closed by a successful exec; otherwise it carries the child's errno.
  auto [execRead, execWrite] = newPipe();
  OwnedFd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull) throw systemError("open /dev/null");
  OwnedFd terminalMaster;
  OwnedFd input = std::move(devNull);
  if (options.terminalInput) {
    terminalMaster.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!terminalMaster || grantpt(terminalMaster.get()) != 0 ||
        unlockpt(terminalMaster.get()) != 0) {
      throw systemError("posix_openpt");
    }
    input.reset(open(ptsname(terminalMaster.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!input) throw systemError("open the terminal");
  } else if (options.pipedInput) {
    auto [inputRead, inputWrite] = newPipe();
    // Small enough for the pipe's buffer: written before the child runs.
    if (::write(inputWrite.get(), options.pipedInput->data(), options.pipedInput->size()) < 0) {
      throw systemError("write the child's input");
    }
    input = std::move(inputRead);
  }
  pid_t parent = getpid();
  struct rlimit coreLimit {};
  getrlimit(RLIMIT_CORE, &coreLimit);
  coreLimit.rlim_cur = coreLimit.rlim_max;

  pid_ = fork();
  if (pid_ < 0) throw systemError("fork");
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) std::signal(sig, SIG_DFL);
    if (options.terminalInput) setsid();
    if (options.coreFiles) setrlimit(RLIMIT_CORE, &coreLimit);
    if (options.fileSizeLimit) {
      std::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit fileSize = {*options.fileSizeLimit, *options.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &fileSize);
    }
    if (dup2(input.get(), 0) >= 0 && dup2(stdoutWrite.get(), 1) >= 0 &&
        dup2(stderrWrite.get(), 2) >= 0 && chdir(directory.c_str()) == 0) {
      execve(argv[0], argv.data(), envp.data());
    }
    int error = errno;
    if (::write(execWrite.get(), &error, sizeof error) < 0) {
      // The exit status tells the parent as well.
    }
    _exit(127);
  }

  stdoutWrite.reset();
  stderrWrite.reset();
  execWrite.reset();
  input.reset();
  int childError = 0;
  ssize_t got;
  while ((got = read(execRead.get(), &childError, sizeof childError)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    waitpid(pid_, nullptr, 0);
    throw std::system_error(childError, std::generic_category(),
                            "cannot run " + arguments[0] + " in " + directory);
  }
  stdout_->fd = std::move(stdoutRead);
  stderr_->fd = std::move(stderrRead);
  if (options.echoConsole) {
    stdout_->echoFd = STDOUT_FILENO;
    stderr_->echoFd = STDERR_FILENO;
  }
  stdoutReader_ = std::thread([this] { readAll(*stdout_); });
  stderrReader_ = std::thread([this] { readAll(*stderr_); });
  reaper_ = std::thread([this] { reap(); });
  if (terminalMaster) {
    terminalFd_ = terminalMaster.get();
    terminal_->fd = std::move(terminalMaster);
    // Reading ends with EIO once the child's side of the terminal is closed.
    terminalReader_ = std::thread([this] { readAll(*terminal_); });
  }
}

void RelayProcess::writeTerminal(std::string_view text) {
  if (terminalFd_ < 0 || ::write(terminalFd_, text.data(), text.size()) < 0) {
    ADD_FAILURE() << "cannot type on the child's terminal";
  }
}

std::optional<bool> RelayProcess::terminalEchoes() const {
  struct termios settings {};
  if (terminalFd_ < 0 || ::tcgetattr(terminalFd_, &settings) != 0) return std::nullopt;
  return (settings.c_lflag & ECHO) != 0;
}

std::string RelayProcess::terminalText() const {
  std::lock_guard lock(mutex_);
  takeAvailable(*terminal_);
  return terminal_->text;
}

RelayProcess::~RelayProcess() {
  signal(SIGKILL);
  reaper_.join();
  stdoutReader_.join();
  stderrReader_.join();
  if (terminalReader_.joinable()) terminalReader_.join();
}

void RelayProcess::readAll(Output& output) {
  for (;;) {
    pollfd readable{output.fd.get(), POLLIN, 0};
    int polled = poll(&readable, 1, -1);
    std::lock_guard lock(mutex_);
    if (polled < 0 && errno != EINTR) {
      output.ended = true;
      changed_.notify_all();
    }
    // A caller of the texts may have taken the bytes meanwhile; then this
    // finds none and waits again.
    takeAvailable(output);
    if (output.ended) return;
  }
}

void RelayProcess::takeAvailable(Output& output) const {
  // Under mutex_, so that no other reader takes the bytes between the poll
  // and the read: the read never blocks.
  char chunk[4096];
  while (!output.ended) {
    pollfd readable{output.fd.get(), POLLIN, 0};
    int polled = poll(&readable, 1, 0);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) return;
    ssize_t got = polled < 0 ? -1 : read(output.fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      output.ended = true;
    } else {
      // Echoed first, so that a waiter that saw the text has it on screen too.
      if (output.echoFd >= 0 && ::write(output.echoFd, chunk, static_cast<size_t>(got)) < 0) {
        // The echo is a courtesy; a closed terminal must not stop the reading.
      }
      output.text.append(chunk, static_cast<size_t>(got));
    }
    changed_.notify_all();
  }
}

void RelayProcess::reap() {
  siginfo_t info{};
  // WNOWAIT leaves a zombie, so the pid cannot be reused before end_ is set
  // and signal() stops sending to it.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return;
  }
  ProcessEnd end;
  if (info.si_code == CLD_EXITED) {
    end.exitCode = info.si_status;
  } else {
    end.termSignal = info.si_status;
  }
  std::lock_guard lock(mutex_);
  waitpid(pid_, nullptr, 0);
  end_ = end;
  changed_.notify_all();
}

void RelayProcess::signal(int sig) {
  std::lock_guard lock(mutex_);
  if (!end_) kill(pid_, sig);
}

bool RelayProcess::waitUntilAwaitingSignal(std::chrono::milliseconds timeout) const {
  // The kernel unblocks the awaited signals during sigwait(), so the blocked
  // mask cannot tell; the place the thread sleeps in can. The relay shows
  // nothing at this point, so this one wait has to look.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string wchanPath = "/proc/" + std::to_string(pid_) + "/wchan";
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream wchan(wchanPath);
    std::string where;
    std::getline(wchan, where);
    if (where.find("sigtimedwait") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<ProcessEnd> RelayProcess::waitExit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return end_ && stdout_->ended && stderr_->ended; });
  return end_;
}

bool RelayProcess::waitFor(const Output& output, std::string_view text,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  auto found = [&] { return output.text.find(text) != std::string::npos; };
  changed_.wait_for(lock, timeout, [&] { return found() || output.ended; });
  return found();
}

bool RelayProcess::waitForStdout(std::string_view text, std::chrono::milliseconds timeout) const {
  return waitFor(*stdout_, text, timeout);
}

bool RelayProcess::waitForStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  return waitFor(*stderr_, text, timeout);
}

std::string RelayProcess::stdoutText() const {
  std::lock_guard lock(mutex_);
  takeAvailable(*stdout_);
  return stdout_->text;
}

std::string RelayProcess::stderrText() const {
  std::lock_guard lock(mutex_);
  takeAvailable(*stderr_);
  return stderr_->text;
}

::testing::AssertionResult holdsNoSecret(std::string_view text,
                                         const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) return ::testing::AssertionFailure() << "an empty secret was given";
    for (const std::string& form : {secret, oauthEncode(secret)}) {
      size_t at = text.find(form);
      if (at != std::string_view::npos) {
        return ::testing::AssertionFailure()
               << "holds the secret \"" << secret << "\" as \"" << form << "\" at offset " << at;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

void expectNoSecrets(std::string_view text, const std::vector<std::string>& secrets,
                     std::string_view where) {
  EXPECT_TRUE(holdsNoSecret(text, secrets)) << where << ":\n" << text;
}

void expectQuietRuns(const std::vector<std::unique_ptr<RelayProcess>>& runs,
                     const std::vector<std::string>& secrets) {
  for (const std::unique_ptr<RelayProcess>& run : runs) {
    expectNoSecrets(run->stdoutText(), secrets, "standard output");
    expectNoSecrets(run->stderrText(), secrets, "standard error");
    EXPECT_TRUE(run->stderrText().empty() || std::regex_match(run->stderrText(), kLogLines))
        << run->stderrText();
  }
}

std::vector<pid_t> liveChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name in parentheses may hold spaces: read after the last ')'.
    size_t paren = text.rfind(')');
    if (paren == std::string::npos || text.size() < paren + 2) continue;
    std::istringstream rest(text.substr(paren + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z") children.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return children;
}

std::optional<pid_t> liveChildOf(pid_t parent) {
  std::vector<pid_t> children = liveChildrenOf(parent);
  if (children.empty()) return std::nullopt;
  return children.front();
}

std::vector<std::string> standinSecretsOf(const FakeHomeserver& homeserver,
                                          const TwitterKeys& keys) {
  return {homeserver.account().password, homeserver.account().accessToken, keys.consumerSecret,
          keys.accessToken, keys.accessTokenSecret};
}
