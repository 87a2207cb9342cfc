// The X Chat path end to end (bench/README.md): the built relay in the x_chat
// intake against the stand-in X Chat API, serving a world of really encrypted
// messages, and a lean homeserver. It reports the CPU per forwarded message of
// the relay and its helper process together, against the Chat XDK's own
// decrypt and verify of the same events in a bare Node loop
// (bench/xchatFloor.mjs) and against the dm_events intake on the same kind of
// stand-ins; the helper's and the relay's memory as the messages go by; and
// the CPU and wake-ups of both while idle between polls. Then the same events
// through the relay's own sender-key cache and helper (SenderKeys over an
// XChatHelper), once with the cache having seen the 2 users of the world and
// once with it having seen 2,000: the cost of decrypting must not grow with
// the people the relay has heard from.
//
//   xChatPath [MESSAGES] [IDLE_SECONDS]     (defaults 4000 and 10)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakeXApi.h"
#include "fakeXChatApi.h"
#include "leanHomeserver.h"
#include "platform/unixTime.h"
#include "relayProcess.h"
#include "twitter_api/twitterTime.h"
#include "twitter_api/xChatHelper.h"
#include "xChatPeople.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// One person and the account: the "2 users" world.
constexpr size_t kConversations = 1;
// The users the cache has seen in the larger run, the account included.
constexpr size_t kManyUsers = 2000;
// Each poll reads at most 10 pages a conversation (20 + 9 x 100 events):
// the messages are released in batches a poll can take whole.
constexpr size_t kBatch = 400;

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// User plus system CPU of one process, all its threads, in microseconds.
double cpuMicros(pid_t pid) {
  std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long statusKb(pid_t pid, const std::string& key) {
  std::istringstream status(fileText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

// Context switches of every thread of `pid`: each one is a wake-up or a preemption.
long switches(pid_t pid) {
  long total = 0;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::istringstream status(fileText((task.path() / "status").string()));
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

Json benchScript(size_t messages) {
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  Json people = Json::array(), conversations = Json::array(), steps = Json::array();
  for (size_t c = 0; c < kConversations; ++c) {
    std::string id = std::to_string(2001 + c);
    people.push_back({{"user_id", id}, {"username", "person" + std::to_string(c + 1)}});
    conversations.push_back({{"id", "1000-" + id}, {"members", {"1000", id}}});
  }
  for (size_t i = 0; i < messages; ++i) {
    std::string sender = std::to_string(2001 + i % kConversations);
    Json step{
        {"kind", "message"},
        {"conversation", "1000-" + sender},
        {"sender", sender},
        {"text", "message " + std::to_string(i) + ": about as long as a short direct message is"}};
    // Written after the relay's first start, so that all of them are forwarded.
    if (i == 0) step["created_at_msec"] = std::to_string(now + 3600000);
    steps.push_back(std::move(step));
  }
  return Json{{"account", {{"user_id", "1000"}, {"username", "relayowner"}}},
              {"people", people},
              {"conversations", conversations},
              {"steps", steps}};
}

void writeMatrix(const TempDir& dir, const LeanHomeserver& homeserver) {
  writeMatrixConfig(dir, {homeserver.baseUrl(), LeanHomeserver::kUser, LeanHomeserver::kPassword,
                          "!bench:localhost"});
}

struct PathRun {
  double cpuMicrosPerMessage = 0;                               // relay plus helper
  double relayShare = 0;                                        // of that CPU
  std::vector<std::pair<size_t, std::pair<long, long>>> rssKb;  // messages: relay, helper
  long helperPeakKb = 0;
  double idleRelayCpuMicrosPerSecond = 0, idleHelperCpuMicrosPerSecond = 0;
  double idleRelaySwitchesPerSecond = 0, idleHelperSwitchesPerSecond = 0;
};

std::optional<PathRun> runXChat(const Json& world, size_t messages, std::chrono::seconds idle) {
  LeanHomeserver homeserver;
  FakeXChatApi api(world, -1);
  TempDir dir;
  writeMatrix(dir, homeserver);
  writeTwitterConfig(dir, twitterSettingsFor(api));
  writeXChatKeyFile(dir, world);

  RelayProcess relay(dir.path(), RelayOptions{});
  if (!relay.waitForStdout("not forwarded\n", 30s)) {
    std::fprintf(stderr, "the relay did not start: %s\n", relay.stderrText().c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(1500ms);
  std::optional<pid_t> helper = liveChildOf(relay.pid());
  if (!helper) {
    std::fprintf(stderr, "no helper process\n");
    return std::nullopt;
  }
  PathRun run;
  run.rssKb.push_back({0, {statusKb(relay.pid(), "VmRSS"), statusKb(*helper, "VmRSS")}});
  double relayBefore = cpuMicros(relay.pid()), helperBefore = cpuMicros(*helper);
  for (size_t released = 0; released < messages;) {
    released = std::min(messages, released + kBatch);
    api.releaseThrough(static_cast<int>(released) - 1);
    if (!homeserver.waitForEvents(released, 300s)) {
      std::fprintf(stderr, "only %zu of %zu messages arrived: %s\n", homeserver.arrivals().count,
                   released, relay.stderrText().c_str());
      return std::nullopt;
    }
    if (released % 1000 == 0 || released == messages) {
      run.rssKb.push_back({released, {statusKb(relay.pid(), "VmRSS"), statusKb(*helper, "VmRSS")}});
    }
  }
  double relayCpu = cpuMicros(relay.pid()) - relayBefore;
  double helperCpu = cpuMicros(*helper) - helperBefore;
  run.cpuMicrosPerMessage = (relayCpu + helperCpu) / static_cast<double>(messages);
  run.relayShare = relayCpu / (relayCpu + helperCpu);
  run.helperPeakKb = statusKb(*helper, "VmHWM");

  // Idle: every message handled, one poll a second finds nothing new.
  std::this_thread::sleep_for(2s);
  double relayIdle = cpuMicros(relay.pid()), helperIdle = cpuMicros(*helper);
  long relaySwitches = switches(relay.pid()), helperSwitches = switches(*helper);
  std::this_thread::sleep_for(idle);
  double seconds = static_cast<double>(idle.count());
  run.idleRelayCpuMicrosPerSecond = (cpuMicros(relay.pid()) - relayIdle) / seconds;
  run.idleHelperCpuMicrosPerSecond = (cpuMicros(*helper) - helperIdle) / seconds;
  run.idleRelaySwitchesPerSecond =
      static_cast<double>(switches(relay.pid()) - relaySwitches) / seconds;
  run.idleHelperSwitchesPerSecond =
      static_cast<double>(switches(*helper) - helperSwitches) / seconds;
  relay.signal(SIGTERM);
  relay.waitExit(10s);
  return run;
}

std::optional<double> runDmEvents(size_t messages) {
  LeanHomeserver homeserver;
  FakeXApi api;
  TempDir dir;
  writeMatrix(dir, homeserver);
  writeTwitterConfig(dir, twitterSettingsFor(api));
  RelayProcess relay(dir.path(), RelayOptions{});
  if (!relay.waitForStdout("not forwarded\n", 30s)) return std::nullopt;
  std::this_thread::sleep_for(1500ms);
  double before = cpuMicros(relay.pid());
  for (size_t added = 0; added < messages;) {
    size_t batch = std::min(kBatch, messages - added);
    for (size_t i = 0; i < batch; ++i) {
      api.addMessage(
          "person" + std::to_string(1 + (added + i) % kConversations),
          "message " + std::to_string(added + i) + ": about as long as a short direct message is",
          // A first start forwards only what was created after it.
          iso8601OfUnixTime(unixNow()));
    }
    added += batch;
    if (!homeserver.waitForEvents(added, 300s)) return std::nullopt;
  }
  double cpu = cpuMicros(relay.pid()) - before;
  relay.signal(SIGTERM);
  relay.waitExit(10s);
  return cpu / static_cast<double>(messages);
}

double threadCpuMicros() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  auto micros = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

XChatPublicKey publicKeyOf(const std::string& userId, const Json& record) {
  return {userId, record.value("public_key", ""), record.value("signing_public_key", ""),
          record.value("identity_public_key_signature", ""),
          record.value("public_key_version", "")};
}

// A conversation's events newest first, 100 a page, each page with the key
// changes of the versions it uses: as xchatFloor.mjs pages them.
struct BenchPage {
  std::vector<std::string> keyEvents;
  std::vector<XChatEvent> events;
};

std::vector<BenchPage> pagesOf(const Json& world) {
  std::vector<BenchPage> pages;
  for (const Json& conversation : world["conversations"]) {
    const Json& events = conversation["events"];
    for (size_t end = events.size(); end > 0;) {
      size_t start = end > 100 ? end - 100 : 0;
      BenchPage page;
      std::set<std::string> versions;
      for (size_t i = end; i-- > start;) {
        XChatEvent event;
        event.senderId = events[i].value("sender_id", "");
        event.encodedEvent = events[i].value("encoded_event", "");
        if (events[i]["conversation_key_version"].is_string()) {
          event.keyVersion = events[i]["conversation_key_version"].get<std::string>();
          versions.insert(event.keyVersion);
        }
        page.events.push_back(std::move(event));
      }
      for (const Json& key : conversation["key_events"]) {
        if (versions.count(key.value("version", ""))) {
          page.keyEvents.push_back(key["encoded_event"].get<std::string>());
        }
      }
      pages.push_back(std::move(page));
      end = start;
    }
  }
  return pages;
}

struct CacheRun {
  double cpuMicrosPerEvent = 0;  // this thread plus the helper
  double relayShare = 0;
  size_t opened = 0, events = 0;
  size_t cachedUsers = 0;
};

// The world's pages through SenderKeys and a helper of the relay's own, after
// the cache has seen `users` users (the world's own, the rest made up: their
// records are copies of the person's, which no decrypt of these events brings).
std::optional<CacheRun> runCache(const Json& world, size_t users) {
  XChatHelper helper;
  if (std::optional<std::string> failure = helper.start(
          findOnPath("node").value_or("node"), WRENRELAY_SOURCE_DIR "/xchat-helper/helper.mjs")) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    return std::nullopt;
  }
  const Json& account = world["account"];
  std::string accountId = account["user_id"].get<std::string>();
  HelperReply loaded = helper.load(
      {account["private_keys"].get<std::string>(), account["key_version"].get<std::string>()},
      accountId, account["public_key_record"]["public_key"].get<std::string>());
  if (!loaded.ok) {
    std::fprintf(stderr, "load: %s\n", loaded.error.c_str());
    return std::nullopt;
  }
  std::map<std::string, std::vector<XChatPublicKey>> records;
  records[accountId] = {publicKeyOf(accountId, account["public_key_record"])};
  for (const Json& person : world["people"]) {
    std::string id = person["user_id"].get<std::string>();
    for (const Json& record : person["public_key_records"]) {
      records[id].push_back(publicKeyOf(id, record));
    }
  }
  const std::vector<XChatPublicKey> copied = records.rbegin()->second;
  std::map<std::string, std::vector<XChatPublicKey>> cache{{accountId, records[accountId]}};
  SenderKeys keys(
      cache, accountId,
      {[&](std::string_view user) {
         ApiAnswer<std::vector<XChatPublicKey>> answer;
         answer.outcome = ApiOutcome::kAnswer;
         auto known = records.find(std::string(user));
         answer.body = known != records.end() ? known->second : copied;
         for (XChatPublicKey& key : answer.body) key.userId = std::string(user);
         return answer;
       },
       [&](const std::vector<std::string>& keyEvents, const std::vector<std::string>& encoded,
           const std::vector<XChatPublicKey>& signingKeys, const std::vector<size_t>& unencrypted) {
         return helper.decrypt(keyEvents, encoded, signingKeys, unencrypted);
       }});
  std::set<std::string> seen;
  for (const auto& [id, entries] : records) seen.insert(id);
  for (size_t n = 0; seen.size() < users; ++n) seen.insert(std::to_string(5000000 + n));
  keys.ensure(seen, KeyFetch::kWhenMissing);

  std::vector<BenchPage> pages = pagesOf(world);
  CacheRun run;
  double selfBefore = threadCpuMicros(), helperBefore = cpuMicros(helper.pid());
  for (const BenchPage& page : pages) {
    DecryptedEvents opened = keys.open(page.keyEvents, page.events);
    run.events += page.events.size();
    for (const DecryptedEvent& result : opened.results) run.opened += result.ok ? 1 : 0;
  }
  double self = threadCpuMicros() - selfBefore;
  double helperCpu = cpuMicros(helper.pid()) - helperBefore;
  run.cpuMicrosPerEvent = (self + helperCpu) / static_cast<double>(run.events);
  run.relayShare = self / (self + helperCpu);
  run.cachedUsers = cache.size();
  helper.stop();
  return run;
}

std::optional<Json> runFloor(const Json& world) {
  TempDir dir;
  std::string worldPath = (dir.path() / "world.json").string();
  std::ofstream(worldPath) << world.dump();
  std::string outPath = (dir.path() / "floor.json").string();
  std::string command = "node '" WRENRELAY_SOURCE_DIR "/bench/xchatFloor.mjs' --world '" +
                        worldPath + "' --page 100 --rounds 3 > '" + outPath + "'";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  Json floor = Json::parse(fileText(outPath), nullptr, false);
  if (floor.is_discarded()) return std::nullopt;
  return floor;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  size_t messages = argc > 1 ? std::max<size_t>(kBatch, std::stoul(argv[1])) : 4000;
  std::chrono::seconds idle(argc > 2 ? std::stol(argv[2]) : 10);
  std::printf("X Chat path: %zu messages in %zu direct conversations\n", messages, kConversations);
  std::fflush(stdout);
  Json world = buildXChatWorld(benchScript(messages));
  if (world.is_null()) return 1;

  std::optional<Json> floor = runFloor(world);
  std::optional<PathRun> xChat = runXChat(world, messages, idle);
  std::optional<double> dmEvents = runDmEvents(messages);
  std::optional<CacheRun> fewUsers = runCache(world, kConversations + 1);
  std::optional<CacheRun> manyUsers = runCache(world, kManyUsers);
  if (!floor || !xChat || !dmEvents || !fewUsers || !manyUsers) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  double floorMicros = (*floor)["cpu_ms_per_event"].get<double>() * 1000;
  std::printf("\n%-44s %10s\n", "", "CPU/msg us");
  std::printf("%-44s %10.0f\n", "XDK decrypt+verify, bare Node loop (floor)", floorMicros);
  std::printf("%-44s %10.0f  (%.2fx the floor; relay %.0f%%, helper %.0f%%)\n",
              "wrenrelay x_chat, relay + helper", xChat->cpuMicrosPerMessage,
              xChat->cpuMicrosPerMessage / floorMicros, 100 * xChat->relayShare,
              100 * (1 - xChat->relayShare));
  std::printf("%-44s %10.0f\n", "wrenrelay dm_events, relay", *dmEvents);
  std::printf(
      "\nthe same events through SenderKeys and the relay's XChatHelper (CPU per event):\n");
  for (const auto& [label, run] :
       {std::pair{"2 users seen", *fewUsers}, std::pair{"2,000 users seen", *manyUsers}}) {
    std::printf(
        "%-44s %10.0f  (%.2fx the floor; relay side %.0f%%; %zu of %zu opened; %zu users "
        "cached)\n",
        label, run.cpuMicrosPerEvent, run.cpuMicrosPerEvent / floorMicros, 100 * run.relayShare,
        run.opened, run.events, run.cachedUsers);
  }
  std::printf("2,000 users / 2 users: %.2fx\n",
              manyUsers->cpuMicrosPerEvent / fewUsers->cpuMicrosPerEvent);
  std::printf("\nmemory (VmRSS kB) as the messages go by:\n%10s %10s %10s\n", "messages", "relay",
              "helper");
  for (const auto& [count, rss] : xChat->rssKb) {
    std::printf("%10zu %10ld %10ld\n", count, rss.first, rss.second);
  }
  std::printf("helper VmHWM %ld kB; the bare loop's RSS: loaded %.0f MB, peak %.0f MB\n",
              xChat->helperPeakKb, (*floor)["rss_mb_loaded"].get<double>(),
              (*floor)["rss_mb_peak"].get<double>());
  std::printf(
      "\nidle, one poll a second: relay %.0f us CPU/s and %.1f context switches/s, helper %.0f "
      "us CPU/s and %.1f context switches/s\n",
      xChat->idleRelayCpuMicrosPerSecond, xChat->idleRelaySwitchesPerSecond,
      xChat->idleHelperCpuMicrosPerSecond, xChat->idleHelperSwitchesPerSecond);
  return 0;
}
