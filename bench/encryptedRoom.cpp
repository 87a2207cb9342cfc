// The relay in an end-to-end encrypted room against a plain one
// (bench/README.md): the built relay in the dm_events intake forwards
// MESSAGES direct messages from the stand-in X API to the stand-in
// homeserver, once into a plain room and once into an encrypted room with
// one reader device (so every forward is encrypted with a room key shared
// with it). CPU per forwarded message of the relay and of its Matrix crypto
// helper, from /proc; then, over IDLE-SECONDS with nothing to forward (from
// the long-poll after the one open during the messages), the /sync
// long-polls the stand-in saw, how many were open at once, and the CPU time
// and voluntary context switches of both processes.
//
//   encryptedRoom [MESSAGES [IDLE-SECONDS]]     (defaults 300 and 65)
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fakeHomeserver.h"
#include "fakeXApi.h"
#include "platform/decimalNumber.h"
#include "processCpu.h"
#include "readerDevice.h"
#include "relayProcess.h"
#include "twitterDmEvents.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kBound = 600s;
constexpr auto kSettleBeforeIdle = 1s;

struct Idle {
  size_t syncs = 0;
  size_t polls = 0;  // the dm_events polls of the main flow
  double relayMicros = 0;
  long mainSwitches = 0;   // the relay's main thread: the X polls
  long otherSwitches = 0;  // its other threads: the /sync loop
  double helperMicros = 0;
  long helperSwitches = 0;
};

struct Run {
  double relayMicros = 0;  // over the messages
  double helperMicros = 0;
  size_t stateBytes = 0;  // matrixCrypto.json after the messages
  int mostSyncsAtOnce = 0;
  Idle idle;
};

long sumOf(const std::map<long, long>& switches) {
  long sum = 0;
  for (const auto& [tid, count] : switches) sum += count;
  return sum;
}

bool waitFor(const std::function<bool()>& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + kBound;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    if (condition()) return true;
  }
  return false;
}

std::optional<Run> run(bool encrypted, int messages, std::chrono::seconds idle) {
  FakeHomeserver homeserver;
  FakeXApi api;
  TempDir dir;
  MatrixSettings settings = matrixSettingsFor(homeserver);
  settings.deviceId = "WRENRELAY";
  writeMatrixConfig(dir, settings);
  writeTwitterConfig(dir, twitterSettingsFor(api));
  // Started after a message already forwarded, as the tests start it: a
  // first start forwards nothing older than itself.
  std::string forwarded = api.addMessage("alice", "already forwarded");
  dir.write(kCursorFileName, cursorFileText({*decimalUint64(forwarded), std::nullopt}));
  std::unique_ptr<ReaderDevice> reader;
  if (encrypted) {
    homeserver.encryptRoom();
    reader = std::make_unique<ReaderDevice>("@reader:localhost", "READER");
    if (!reader->failed().empty()) {
      std::fprintf(stderr, "the reader device: %s\n", reader->failed().c_str());
      return std::nullopt;
    }
    homeserver.addMember("@reader:localhost");
    homeserver.addDevice("@reader:localhost", reader->keysUpload());
  }
  RelayProcess relay(dir.path());
  // Started: the first poll has found the account without events, and the
  // /sync loop is waiting on its long-poll.
  if (!waitFor([&] {
        return api.dmEventsRequests().size() >= 2 && homeserver.syncRequests().size() >= 2;
      })) {
    std::fprintf(stderr, "the relay did not start: %s\n", relay.stderrText().c_str());
    return std::nullopt;
  }
  std::optional<pid_t> helper = liveChildOf(relay.pid());
  if (encrypted != helper.has_value()) {
    std::fprintf(stderr, "a crypto helper where none belongs, or none where one does\n");
    return std::nullopt;
  }
  Run result;
  double relayBefore = cpuMicros(relay.pid());
  double helperBefore = helper ? cpuMicros(*helper) : 0;
  api.addMessages("dave", messages);
  if (!homeserver.waitForEvents(static_cast<size_t>(messages), kBound)) {
    std::fprintf(stderr, "the messages did not arrive: %s\n", relay.stderrText().c_str());
    return std::nullopt;
  }
  result.relayMicros = cpuMicros(relay.pid()) - relayBefore;
  result.helperMicros = helper ? cpuMicros(*helper) - helperBefore : 0;
  result.stateBytes = fileText((dir.path() / "matrixCrypto.json").string()).size();

  // Idle from the long-poll after the one that was open during the
  // messages (its answer brought the key counts they changed).
  size_t syncsAfterMessages = homeserver.syncRequests().size() + 1;
  if (!waitFor([&] { return homeserver.syncRequests().size() >= syncsAfterMessages; })) {
    std::fprintf(stderr, "no /sync after the messages: %s\n", relay.stderrText().c_str());
    return std::nullopt;
  }
  // A benchmark's measuring window: plain sleeps are the point here.
  std::this_thread::sleep_for(kSettleBeforeIdle);
  size_t syncsBefore = homeserver.syncRequests().size();
  size_t pollsBefore = api.dmEventsRequests().size();
  relayBefore = cpuMicros(relay.pid());
  helperBefore = helper ? cpuMicros(*helper) : 0;
  std::map<long, long> switchesBefore = voluntarySwitchesByThread(relay.pid());
  long helperSwitchesBefore = helper ? sumOf(voluntarySwitchesByThread(*helper)) : 0;
  std::this_thread::sleep_for(idle);
  std::map<long, long> switchesAfter = voluntarySwitchesByThread(relay.pid());
  result.idle.syncs = homeserver.syncRequests().size() - syncsBefore;
  result.idle.polls = api.dmEventsRequests().size() - pollsBefore;
  result.idle.relayMicros = cpuMicros(relay.pid()) - relayBefore;
  for (const auto& [tid, count] : switchesAfter) {
    long grown = count - (switchesBefore.contains(tid) ? switchesBefore[tid] : 0);
    (tid == relay.pid() ? result.idle.mainSwitches : result.idle.otherSwitches) += grown;
  }
  if (helper) {
    result.idle.helperMicros = cpuMicros(*helper) - helperBefore;
    result.idle.helperSwitches = sumOf(voluntarySwitchesByThread(*helper)) - helperSwitchesBefore;
  }
  result.mostSyncsAtOnce = homeserver.mostSyncsAtOnce();
  relay.signal(SIGTERM);
  relay.waitExit(10s);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = argc > 1 ? std::stoi(argv[1]) : 300;
  std::chrono::seconds idle(argc > 2 ? std::stol(argv[2]) : 65);
  std::optional<Run> plain = run(false, messages, idle);
  std::optional<Run> encrypted = run(true, messages, idle);
  if (!plain || !encrypted) return 1;

  auto perMessage = [&](double micros) { return micros / messages; };
  std::printf(
      "encryptedRoom: %d direct messages (dm_events), plain room against an encrypted "
      "room with one reader device\n",
      messages);
  std::printf("                               CPU/msg us     relay    helper\n");
  std::printf("plain room                      %9.0f %9.0f         -\n",
              perMessage(plain->relayMicros), perMessage(plain->relayMicros));
  std::printf("encrypted room, relay + helper  %9.0f %9.0f %9.0f\n",
              perMessage(encrypted->relayMicros + encrypted->helperMicros),
              perMessage(encrypted->relayMicros), perMessage(encrypted->helperMicros));
  std::printf("encrypted / plain: %.2fx (the relay alone: %.2fx); matrixCrypto.json %zu kB\n",
              (encrypted->relayMicros + encrypted->helperMicros) / plain->relayMicros,
              encrypted->relayMicros / plain->relayMicros, encrypted->stateBytes / 1024);

  std::printf("\nidle %lld s (poll_seconds 1: the relay's main thread polls X every second)\n",
              static_cast<long long>(idle.count()));
  std::printf(
      "                /sync  at once  X polls  relay CPU ms  csw main  csw others  helper CPU "
      "ms  helper csw\n");
  for (const auto& [name, result] :
       {std::pair{"plain room    ", &*plain}, std::pair{"encrypted room", &*encrypted}}) {
    std::printf("%s  %5zu  %7d  %7zu  %12.1f  %8ld  %10ld  %13.1f  %10ld\n", name,
                result->idle.syncs, result->mostSyncsAtOnce, result->idle.polls,
                result->idle.relayMicros / 1000, result->idle.mainSwitches,
                result->idle.otherSwitches, result->idle.helperMicros / 1000,
                result->idle.helperSwitches);
  }
  return 0;
}
