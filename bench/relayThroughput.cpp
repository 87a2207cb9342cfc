// The relay end to end over loopback: the built wrenrelay forwards direct
// messages that the stand-in Twitter writes as fast as it can, and the
// stand-in homeserver times their arrival. Around it, the ceiling: the same
// number of PUTs of the same size with the same headers, sent back to back by
// a bare libcurl loop (curlPutLoop) to a stand-in homeserver of its own; and
// the floor: that loop doing also what the relay cannot leave out for each
// message (its console writes and its hand-over from a second thread). Then,
// with the stream open and silent, the relay's wake-ups and its memory.
//
// relayThroughput [MESSAGES [ROUNDS [IDLE-SECONDS]]]: prints one table; exits
// 1 only when a run fails. IDLE-SECONDS 0 leaves out the idle count.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fakeTwitter.h"
#include "leanHomeserver.h"
#include "matrix.h"
#include "relayProcess.h"

using namespace std::chrono_literals;

namespace {

constexpr size_t kDefaultMessages = 2000;
// Medians of five, as the figures the relay is held to were taken: this
// machine's neighbours swing single runs by a third.
constexpr size_t kDefaultRounds = 5;
constexpr long kDefaultIdleSeconds = 10;
constexpr auto kSettleBeforeIdle = 1s;
constexpr auto kBound = 120s;
// Below this the stand-in, not the client, would set the ceiling.
constexpr double kLeastStandInRate = 2000;
constexpr const char* kRoomId = "!wren:localhost";
constexpr const char* kCreatedAt = "Tue Mar 05 09:15:00 +0000 2019";

// Every message and sender the same length, so every PUT body is too.
std::string messageText(size_t number) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%06zu", number);
  return std::string("Are we still on for Friday? I can bring the seed for the feeder, ") +
         "and the new nest box if the weather holds. Message " + suffix;
}

std::string senderName(size_t number) {
  char name[16];
  std::snprintf(name, sizeof name, "friend%04zu", number % 10000);
  return name;
}

std::string roomSendUrl(const LeanHomeserver& homeserver) {
  return homeserver.baseUrl() + "/_matrix/client/r0/rooms/" + kRoomId + "/send/m.room.message/";
}

struct Delivery {
  size_t events = 0;
  size_t connections = 0;   // that the homeserver accepted
  double seconds = 0;       // from the first event received to the last
  double perSecond = 0;     // events after the first, over `seconds`
  size_t bodyBytes = 0;     // of the first event's request
  std::string headerNames;  // of the first event's request, in order
};

Delivery deliveryOf(const LeanHomeserver& homeserver) {
  Arrivals arrivals = homeserver.arrivals();
  Delivery delivery;
  delivery.events = arrivals.count;
  delivery.connections = arrivals.connections;
  delivery.bodyBytes = arrivals.firstBodyBytes;
  delivery.headerNames = arrivals.firstHeaderNames;
  if (arrivals.count < 2) return delivery;
  delivery.seconds = std::chrono::duration<double>(arrivals.last - arrivals.first).count();
  delivery.perSecond = static_cast<double>(arrivals.count - 1) / delivery.seconds;
  return delivery;
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The number on the "Name:   1234 kB" line of a /proc status text (or of the
// loop's report, which copies those lines); -1 if there is none.
long statusNumber(const std::string& status, const std::string& name) {
  std::string label = "\n" + name + ":";
  size_t at = ("\n" + status).find(label);
  if (at == std::string::npos) return -1;
  return std::stol(status.substr(at + label.size() - 1));
}

// Polls `path` until it holds `text`: the relay's echo into a console file.
bool waitForFileText(const std::filesystem::path& path, const std::string& text,
                     std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (readText(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::filesystem::path procDir(pid_t pid) { return "/proc/" + std::to_string(pid); }

// The CPU time of every thread of `pid` so far, to the microsecond.
long cpuMicros(pid_t pid) {
  clockid_t clock;
  timespec used{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0) return 0;
  return used.tv_sec * 1000000L + used.tv_nsec / 1000;
}

// The machine's CPU time so far and the part of it that the hypervisor gave
// to others (the "steal" column of /proc/stat), in clock ticks.
struct CpuTicks {
  long long total = 0;
  long long stolen = 0;
};

CpuTicks machineTicks() {
  std::istringstream fields(readText("/proc/stat"));
  std::string label;
  fields >> label;
  CpuTicks ticks;
  long long value = 0;
  // user nice system idle iowait irq softirq steal
  for (int i = 1; i <= 8 && fields >> value; ++i) {
    ticks.total += value;
    if (i == 8) ticks.stolen = value;
  }
  return ticks;
}

struct ThreadSwitches {
  std::string name;
  long voluntary = 0;
  long involuntary = 0;
};

std::map<std::string, ThreadSwitches> switchesByThread(pid_t pid) {
  std::map<std::string, ThreadSwitches> threads;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(procDir(pid) / "task", error)) {
    std::string status = readText(task.path() / "status");
    std::string name = readText(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    threads[task.path().filename().string()] = {name,
                                                statusNumber(status, "voluntary_ctxt_switches"),
                                                statusNumber(status, "nonvoluntary_ctxt_switches")};
  }
  return threads;
}

// Every context switch of every thread of `pid` so far.
long contextSwitches(pid_t pid) {
  long count = 0;
  for (const auto& [tid, thread] : switchesByThread(pid)) {
    count += thread.voluntary + thread.involuntary;
  }
  return count;
}

struct LoopRun {
  Delivery delivery;
  long peakKb = 0;     // VmHWM
  long anonKb = 0;     // RssAnon
  long cpuMicros = 0;  // of the loop alone
  long switches = 0;   // context switches during the loop
};

// Where a console goes: a pipe that this process drains (as a terminal or a
// log collector would take it), /dev/null, or a file.
enum class Console { kPipe, kDevNull, kFile };

// Runs `options` through a shell that sends the child's standard output to
// `console` (a pipe needs nothing), and its standard error too when
// `withStderr`. The shell replaces itself with the child, which keeps the pid.
void putConsoleOn(Console console, const std::filesystem::path& dir, bool withStderr,
                  RelayOptions& options) {
  if (console == Console::kPipe) return;
  std::string target = console == Console::kDevNull ? "/dev/null" : (dir / "console.txt").string();
  std::vector<std::string> arguments = {
      "-c",
      std::string("out=$1; shift; exec \"$0\" \"$@\" >\"$out\"") + (withStderr ? " 2>&1" : ""),
      options.binary, target};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  options.arguments = std::move(arguments);
  options.binary = "/bin/sh";
}

// The bare loop, or with `floorConsole` the floor: the loop plus the relay's
// console writes (to that console) and its hand-over for each message.
std::optional<LoopRun> runLoop(const std::string& body, size_t messages,
                               std::optional<Console> floorConsole = std::nullopt) {
  LeanHomeserver homeserver;
  TempDir dir;
  RelayOptions options;
  options.binary = WRENRELAY_CURL_PUT_LOOP;
  options.arguments = {roomSendUrl(homeserver), LeanHomeserver::kAccessToken,
                       std::to_string(messages), body};
  if (floorConsole) {
    options.arguments.insert(options.arguments.end(), {messageText(1), kCreatedAt});
    // Its report stays on stderr.
    putConsoleOn(*floorConsole, dir.path(), false, options);
  }
  RelayProcess loop(dir.path(), options);
  std::optional<ProcessEnd> end = loop.waitExit(kBound);
  if (!end || end->exitCode != 0 || homeserver.arrivals().count != messages) {
    std::fprintf(stderr, "curlPutLoop failed:\n%s\n", loop.stderrText().c_str());
    return std::nullopt;
  }
  std::string report = loop.stderrText();
  return LoopRun{deliveryOf(homeserver), statusNumber(report, "VmHWM"),
                 statusNumber(report, "RssAnon"), statusNumber(report, "CpuMicros"),
                 statusNumber(report, "Switches")};
}

struct RelayRun {
  Delivery delivery;
  long cpuMicros = 0;  // every thread, from the first event received to the last echo
  long switches = 0;   // context switches of every thread over the same span
  long peakKb = 0;
  long anonKb = 0;
  long idleSwitches = 0;
  std::vector<std::pair<std::string, long>> idleSwitchesByThread;  // name (tid), count
};

// Counts the relay's voluntary context switches over `window` (every thread).
void measureIdle(pid_t pid, std::chrono::seconds window, RelayRun& run) {
  // A benchmark's measuring window: plain sleeps are the point here.
  std::this_thread::sleep_for(kSettleBeforeIdle);
  std::map<std::string, ThreadSwitches> before = switchesByThread(pid);
  std::this_thread::sleep_for(window);
  std::map<std::string, ThreadSwitches> after = switchesByThread(pid);
  for (const auto& [tid, thread] : after) {
    auto earlier = before.find(tid);
    long count = thread.voluntary - (earlier == before.end() ? 0 : earlier->second.voluntary);
    run.idleSwitches += count;
    run.idleSwitchesByThread.emplace_back(thread.name + " (" + tid + ")", count);
  }
}

RelayOptions relayOptions(Console console, const std::filesystem::path& dir) {
  RelayOptions options;
  putConsoleOn(console, dir, true, options);
  return options;
}

std::optional<RelayRun> runRelay(size_t messages, Console console,
                                 std::chrono::seconds idleWindow) {
  LeanHomeserver homeserver;
  FakeTwitter twitter;
  std::vector<StreamStep> steps;
  for (size_t i = 1; i <= messages; ++i) {
    steps.push_back(writeRecord(dmRecord(senderName(i), messageText(i), kCreatedAt)));
  }
  // When the steps run out the stand-in holds the stream open, silent.
  twitter.queueStreamAttempts({streamingAttempt(std::move(steps))});
  TempDir dir;
  writeMatrixConfig(
      dir, {homeserver.baseUrl(), LeanHomeserver::kUser, LeanHomeserver::kPassword, kRoomId});
  writeTwitterConfig(dir, twitterSettingsFor(twitter));

  RelayProcess relay(dir.path(), relayOptions(console, dir.path()));
  bool started = homeserver.waitForEvents(1, kBound);
  long cpuAtFirstEvent = cpuMicros(relay.pid());
  long switchesAtFirstEvent = contextSwitches(relay.pid());
  bool delivered = started && homeserver.waitForEvents(messages, kBound);
  // Its echo of the last message is the relay's last work before it idles.
  bool echoed = console == Console::kPipe
                    ? relay.waitForStdout(messageText(messages), kBound)
                    : console != Console::kFile || waitForFileText(dir.path() / "console.txt",
                                                                   messageText(messages), kBound);
  if (!delivered || !echoed) {
    std::fprintf(stderr, "the relay delivered %zu of %zu messages; its standard error:\n%s\n",
                 homeserver.arrivals().count, messages, relay.stderrText().c_str());
    return std::nullopt;
  }
  RelayRun run;
  run.delivery = deliveryOf(homeserver);
  run.cpuMicros = cpuMicros(relay.pid()) - cpuAtFirstEvent;
  run.switches = contextSwitches(relay.pid()) - switchesAtFirstEvent;
  if (idleWindow > 0s) measureIdle(relay.pid(), idleWindow, run);
  std::string status = readText(procDir(relay.pid()) / "status");
  run.peakKb = statusNumber(status, "VmHWM");
  run.anonKb = statusNumber(status, "RssAnon");
  relay.signal(SIGTERM);
  relay.waitExit(kBound);
  return run;
}

void printRow(const std::string& what, const Delivery& delivery, long cpuMicros, long switches,
              long peakKb, long anonKb) {
  double events = static_cast<double>(delivery.events);
  std::printf("%-26s %8.0f %10.1f %8.1f %8.2f %6zu %8ld %8ld\n", what.c_str(), delivery.perSecond,
              delivery.seconds * 1000, static_cast<double>(cpuMicros) / events,
              static_cast<double>(switches) / events, delivery.connections, peakKb, anonKb);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

struct Round {
  LoopRun floorToDevNull;
  LoopRun floorToFile;
  RelayRun toPipe;
  RelayRun toDevNull;
  RelayRun toFile;
};

// One ratio per round for each console the goals apply to.
struct Ratios {
  std::vector<double> toDevNull;
  std::vector<double> toFile;
};

const std::pair<std::vector<double> Ratios::*, const char*> kGoalConsoles[] = {
    {&Ratios::toDevNull, "/dev/null"}, {&Ratios::toFile, "a file"}};

double cpuPerEvent(long cpuMicros, const Delivery& delivery) {
  return static_cast<double>(cpuMicros) / static_cast<double>(delivery.events);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed console pipe of a child must not end the benchmark.
  std::signal(SIGPIPE, SIG_IGN);
  size_t messages = argc > 1 ? std::max<size_t>(2, std::stoul(argv[1])) : kDefaultMessages;
  size_t rounds = argc > 2 ? std::max<size_t>(1, std::stoul(argv[2])) : kDefaultRounds;
  std::chrono::seconds idleWindow(argc > 3 ? std::stol(argv[3]) : kDefaultIdleSeconds);
  std::string body =
      forwardedEventBody(forwardedEventText(senderName(1), messageText(1), kCreatedAt));
  std::printf("relay end to end: %zu direct messages per run, %zu rounds, %zu-byte PUT bodies\n",
              messages, rounds, body.size());
  std::fflush(stdout);

  CpuTicks ticksAtStart = machineTicks();
  // Loop, floors, relays, loop, ...: each round runs between two loop runs.
  std::vector<LoopRun> loops;
  std::vector<Round> relays;
  for (size_t round = 0; round <= rounds; ++round) {
    std::optional<LoopRun> loop = runLoop(body, messages);
    if (!loop) return 1;
    loops.push_back(*loop);
    if (round == rounds) break;
    std::optional<LoopRun> floorToDevNull = runLoop(body, messages, Console::kDevNull);
    if (!floorToDevNull) return 1;
    std::optional<LoopRun> floorToFile = runLoop(body, messages, Console::kFile);
    if (!floorToFile) return 1;
    // The wake-ups are counted once, in the last round.
    std::optional<RelayRun> toPipe =
        runRelay(messages, Console::kPipe, round + 1 == rounds ? idleWindow : 0s);
    if (!toPipe) return 1;
    std::optional<RelayRun> toDevNull = runRelay(messages, Console::kDevNull, 0s);
    if (!toDevNull) return 1;
    std::optional<RelayRun> toFile = runRelay(messages, Console::kFile, 0s);
    if (!toFile) return 1;
    relays.push_back({*floorToDevNull, *floorToFile, *toPipe, *toDevNull, *toFile});
  }

  CpuTicks ticksAtEnd = machineTicks();
  std::printf("\n%-26s %8s %10s %8s %8s %6s %8s %8s\n", "", "DM/s", "first-last", "CPU/DM",
              "csw/DM", "conns", "VmHWM", "RssAnon");
  std::printf("%-26s %8s %10s %8s %8s %6s %8s %8s\n", "", "", "ms", "us", "", "", "kB", "kB");
  std::vector<double> pipeRatios, pipeRates, nullRates, fileRates, loopRates;
  Ratios relayRates, relayCpus, floorRates, floorCpus, relayOverFloorRates, relayOverFloorCpus;
  long loopPeakKb = 0;
  for (size_t i = 0; i < loops.size(); ++i) {
    const LoopRun& loop = loops[i];
    std::string number = std::to_string(i + 1);
    printRow("bare libcurl loop " + number, loop.delivery, loop.cpuMicros, loop.switches,
             loop.peakKb, loop.anonKb);
    loopRates.push_back(loop.delivery.perSecond);
    loopPeakKb = std::max(loopPeakKb, loop.peakKb);
    if (i == relays.size()) break;
    const Round& round = relays[i];
    for (const auto& [run, console] : {std::pair{&round.floorToDevNull, ", /dev/null"},
                                       std::pair{&round.floorToFile, ", console file"}}) {
      printRow("floor " + number + console, run->delivery, run->cpuMicros, run->switches,
               run->peakKb, run->anonKb);
    }
    for (const auto& [run, console] :
         {std::pair{&round.toPipe, ", console pipe"}, std::pair{&round.toDevNull, ", /dev/null"},
          std::pair{&round.toFile, ", console file"}}) {
      printRow("wrenrelay " + number + console, run->delivery, run->cpuMicros, run->switches,
               run->peakKb, run->anonKb);
    }
    double ceiling = (loop.delivery.perSecond + loops[i + 1].delivery.perSecond) / 2;
    double loopCpu = (cpuPerEvent(loop.cpuMicros, loop.delivery) +
                      cpuPerEvent(loops[i + 1].cpuMicros, loops[i + 1].delivery)) /
                     2;
    pipeRates.push_back(round.toPipe.delivery.perSecond);
    nullRates.push_back(round.toDevNull.delivery.perSecond);
    fileRates.push_back(round.toFile.delivery.perSecond);
    pipeRatios.push_back(round.toPipe.delivery.perSecond / ceiling);
    for (const auto& [relay, floorRun, pick] :
         {std::tuple{&round.toDevNull, &round.floorToDevNull, &Ratios::toDevNull},
          std::tuple{&round.toFile, &round.floorToFile, &Ratios::toFile}}) {
      double relayCpu = cpuPerEvent(relay->cpuMicros, relay->delivery);
      double floorCpu = cpuPerEvent(floorRun->cpuMicros, floorRun->delivery);
      (relayRates.*pick).push_back(relay->delivery.perSecond / ceiling);
      (relayCpus.*pick).push_back(relayCpu / loopCpu);
      (floorRates.*pick).push_back(floorRun->delivery.perSecond / ceiling);
      (floorCpus.*pick).push_back(floorCpu / loopCpu);
      (relayOverFloorRates.*pick)
          .push_back(relay->delivery.perSecond / floorRun->delivery.perSecond);
      (relayOverFloorCpus.*pick).push_back(relayCpu / floorCpu);
    }
  }

  // Each ratio is a median over the rounds of a run's figure against the mean
  // of the two loop runs around it (or against the floor of its round).
  std::printf(
      "\nthroughput (medians): bare loop %.0f PUT/s; relay %.0f DM/s with its console "
      "on a pipe, %.0f DM/s on /dev/null, %.0f DM/s on a file\n",
      median(loopRates), median(pipeRates), median(nullRates), median(fileRates));
  std::printf("throughput: relay / ceiling = %.1f %% (console on a pipe)\n",
              100 * median(pipeRatios));
  for (const auto& [pick, console] : kGoalConsoles) {
    double ratio = median(relayRates.*pick);
    std::printf(
        "throughput: relay / ceiling = %.1f %% (console on %s)   goal >= 85 %%: %s   "
        "(floor: %.1f %%)\n",
        100 * ratio, console, verdict(ratio >= 0.85), 100 * median(floorRates.*pick));
  }
  for (const auto& [pick, console] : kGoalConsoles) {
    double ratio = median(relayCpus.*pick);
    std::printf(
        "CPU: relay per DM / loop per PUT = %.2fx (console on %s)   goal <= 1.5x: %s   "
        "(floor: %.2fx)\n",
        ratio, console, verdict(ratio <= 1.5), median(floorCpus.*pick));
  }
  for (const auto& [pick, console] : kGoalConsoles) {
    std::printf("relay / floor: %.1f %% of its rate, %.2fx its CPU (console on %s)\n",
                100 * median(relayOverFloorRates.*pick), median(relayOverFloorCpus.*pick), console);
  }

  const RelayRun& last = relays.back().toPipe;
  long extraPeakKb = last.peakKb - loopPeakKb;
  std::printf("memory: relay VmHWM - highest loop VmHWM = %+ld kB   goal <= 2048 kB: %s\n",
              extraPeakKb, verdict(extraPeakKb <= 2048));
  std::printf("memory: relay RssAnon after the run = %ld kB   goal < 3072 kB: %s\n", last.anonKb,
              verdict(last.anonKb < 3072));
  if (idleWindow > 0s) {
    double wakeups =
        static_cast<double>(last.idleSwitches) / static_cast<double>(idleWindow.count());
    std::printf(
        "idle: %ld voluntary context switches in %lld s with the stream open and silent "
        "= %.2f wake-ups/s   goal <= 0.33/s: %s\n",
        last.idleSwitches, static_cast<long long>(idleWindow.count()), wakeups,
        verdict(wakeups <= 1.0 / 3));
    for (const auto& [thread, count] : last.idleSwitchesByThread) {
      std::printf("  %-24s %ld\n", thread.c_str(), count);
    }
  }
  // Ticks of all CPUs over ticks of one: how many CPUs' worth went to others.
  long long elapsedPerCpu = (ticksAtEnd.total - ticksAtStart.total) / sysconf(_SC_NPROCESSORS_ONLN);
  double stolenCpus = static_cast<double>(ticksAtEnd.stolen - ticksAtStart.stolen) /
                      static_cast<double>(std::max(1LL, elapsedPerCpu));
  std::printf("machine: the hypervisor gave %.2f of the %ld CPUs to others during the runs\n",
              stolenCpus, sysconf(_SC_NPROCESSORS_ONLN));
  if (median(loopRates) < kLeastStandInRate) {
    std::printf(
        "warning: the stand-in homeserver took fewer than %.0f PUTs/s from the bare loop; "
        "it may be what is measured\n",
        kLeastStandInRate);
  }
  const Delivery& relayPut = last.delivery;
  const Delivery& loopPut = loops.back().delivery;
  if (relayPut.bodyBytes != loopPut.bodyBytes || relayPut.headerNames != loopPut.headerNames) {
    std::printf(
        "warning: the loop's PUTs differ from the relay's: %zu vs %zu body bytes, "
        "headers [%s] vs [%s]\n",
        loopPut.bodyBytes, relayPut.bodyBytes, loopPut.headerNames.c_str(),
        relayPut.headerNames.c_str());
  }
  return 0;
}
