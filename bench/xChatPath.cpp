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
// the people the relay has heard from. Last, the stream path: DELIVERIES of
// the same messages, each alone on the stand-in's Activity API stream, timed
// from the stand-in's write to the PUT at the homeserver, beside the helper's
// own decrypt of each; its CPU per message against the polled path's over the
// same messages; and what each path bills, per message and per idle hour.
//
//   xChatPath [MESSAGES] [IDLE_SECONDS] [DELIVERIES]     (defaults 4000, 10 and 1000)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "processCpu.h"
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

// What the stand-in counts as X bills it, each deduplicated as over one UTC day.
struct Billing {
  size_t deliveries = 0;  // chat.received written on the stream
  size_t events = 0;      // events returned to the poll
  size_t users = 0;       // users returned to the poll (includes)
  size_t total() const { return deliveries + events + users; }
};

Billing billedBy(FakeXChatApi& api) {
  return {api.activity().billedDeliveries(), api.billedEvents(), api.billedUsers()};
}

Billing operator-(const Billing& after, const Billing& before) {
  return {after.deliveries - before.deliveries, after.events - before.events,
          after.users - before.users};
}

// Every poll starts with the conversation list.
size_t pollsOf(const FakeXChatApi& api) {
  size_t polls = 0;
  for (const TwitterRequest& r : api.requests()) {
    polls += r.request.method == "GET" && r.request.path == "/2/chat/conversations";
  }
  return polls;
}

bool waitForPolls(const FakeXChatApi& api, size_t count, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pollsOf(api) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Until neither process has used a clock tick of CPU for 300 ms: the poll
// that began has read and decrypted all it fetched.
void waitUntilQuiet(pid_t relay, pid_t helper) {
  for (double last = -1;;) {
    double now = cpuMicros(relay) + cpuMicros(helper);
    if (now == last) return;
    last = now;
    std::this_thread::sleep_for(300ms);
  }
}

// What one poll of an idle relay bills on a day that has billed nothing yet:
// the next poll after a new billing day starts, once it has ended.
std::optional<Billing> idlePollBilling(FakeXChatApi& api, pid_t relay, pid_t helper) {
  api.startBillingDay();
  if (!waitForPolls(api, pollsOf(api) + 1, 30s)) return std::nullopt;
  std::this_thread::sleep_for(300ms);
  waitUntilQuiet(relay, helper);
  return billedBy(api);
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
  Billing billed;    // over the messages
  Billing idlePoll;  // one poll that finds nothing, on a new billing day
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
  Billing billedBefore = billedBy(api);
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
  run.billed = billedBy(api) - billedBefore;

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
  std::optional<Billing> idlePoll = idlePollBilling(api, relay.pid(), *helper);
  if (!idlePoll) {
    std::fprintf(stderr, "no poll after the idle time\n");
    return std::nullopt;
  }
  run.idlePoll = *idlePoll;
  relay.signal(SIGTERM);
  relay.waitExit(10s);
  return run;
}

struct StreamRun {
  std::vector<double> latencyMillis;  // the stand-in's write to the PUT read, per delivery
  double cpuMicrosPerMessage = 0;     // relay plus helper, over the deliveries
  double relayShare = 0;
  size_t pollsDuring = 0;     // safety-net polls among the deliveries
  double safetyNetCpuMs = 0;  // relay plus helper: the poll that reads them again
  size_t forwarded = 0;       // PUTs of events at the end, the start's one included
  Billing billed;             // the deliveries and that poll
  Billing idlePoll;           // one safety-net poll that finds nothing, on a new billing day
};

// The relay with the stream (the default delivery) and "poll_seconds" 1, so
// that the safety-net poll runs every 10 s. The first message is there at the
// start, so that the conversation has its place in the cursor (a delivery in a
// conversation new to it is left to the poll); each of the next `messages` is
// delivered alone, the next once its PUT has arrived, and only then served to
// the poll too, as X would serve it: the safety-net poll reads it again.
std::optional<StreamRun> runStream(const Json& world, size_t messages) {
  LeanHomeserver homeserver;
  FakeXChatApi api(world, 0);
  TempDir dir;
  writeMatrix(dir, homeserver);
  TwitterSettings settings = twitterSettingsFor(api);
  std::erase_if(settings.moreMembers,
                [](const auto& member) { return member.first == "x_chat_delivery"; });
  writeTwitterConfig(dir, settings);
  writeXChatKeyFile(dir, world);

  RelayProcess relay(dir.path(), RelayOptions{});
  if (!relay.waitForStdout("not forwarded\n", 30s) || !api.activity().waitForOpenStreams(1, 30s) ||
      !homeserver.waitForEvents(1, 30s)) {
    std::fprintf(stderr, "the relay did not start streaming: %s\n", relay.stderrText().c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(1500ms);
  std::optional<pid_t> helper = liveChildOf(relay.pid());
  if (!helper) {
    std::fprintf(stderr, "no helper process\n");
    return std::nullopt;
  }
  StreamRun run;
  Billing billedBefore = billedBy(api);
  size_t pollsBefore = pollsOf(api);
  double relayBefore = cpuMicros(relay.pid()), helperBefore = cpuMicros(*helper);
  for (size_t i = 1; i <= messages; ++i) {
    api.activity().deliverStep(static_cast<int>(i));
    if (!homeserver.waitForEvents(i + 1, 30s)) {
      std::fprintf(stderr, "delivery %zu did not arrive: %s\n", i, relay.stderrText().c_str());
      return std::nullopt;
    }
    api.releaseThrough(static_cast<int>(i));
  }
  double relayCpu = cpuMicros(relay.pid()) - relayBefore;
  double helperCpu = cpuMicros(*helper) - helperBefore;
  run.cpuMicrosPerMessage = (relayCpu + helperCpu) / static_cast<double>(messages);
  run.relayShare = relayCpu / (relayCpu + helperCpu);
  run.pollsDuring = pollsOf(api) - pollsBefore;
  std::vector<std::chrono::steady_clock::time_point> written = api.activity().deliveryWriteTimes();
  std::vector<std::chrono::steady_clock::time_point> arrived = homeserver.arrivalTimes();
  for (size_t i = 1; i <= messages; ++i) {
    run.latencyMillis.push_back(
        std::chrono::duration<double, std::milli>(arrived[i] - written[i - 1]).count());
  }

  double before = cpuMicros(relay.pid()) + cpuMicros(*helper);
  if (!waitForPolls(api, pollsOf(api) + 1, 30s)) {
    std::fprintf(stderr, "no safety-net poll: %s\n", relay.stderrText().c_str());
    return std::nullopt;
  }
  waitUntilQuiet(relay.pid(), *helper);
  run.safetyNetCpuMs = (cpuMicros(relay.pid()) + cpuMicros(*helper) - before) / 1000;
  run.billed = billedBy(api) - billedBefore;
  std::optional<Billing> idlePoll = idlePollBilling(api, relay.pid(), *helper);
  if (!idlePoll) {
    std::fprintf(stderr, "no safety-net poll after the idle time\n");
    return std::nullopt;
  }
  run.idlePoll = *idlePoll;
  run.forwarded = homeserver.arrivals().count;
  relay.signal(SIGTERM);
  relay.waitExit(10s);
  return run;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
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

// The messages of script steps 1 to `count` one by one, each with its key
// change: as runStream() delivers them and the relay opens them.
std::vector<BenchPage> deliveriesOf(const Json& world, size_t count) {
  std::vector<BenchPage> deliveries;
  for (const Json& conversation : world["conversations"]) {
    for (const Json& event : conversation["events"]) {
      if (deliveries.size() == count) return deliveries;
      if (event["kind"] != "message" || event["step"].get<int>() < 1 ||
          event["sender_id"] == world["account"]["user_id"]) {
        continue;
      }
      BenchPage delivery;
      XChatEvent item;
      item.senderId = event["sender_id"].get<std::string>();
      item.encodedEvent = event["encoded_event"].get<std::string>();
      if (event["conversation_key_version"].is_string())
        item.keyVersion = event["conversation_key_version"].get<std::string>();
      for (const Json& key : conversation["key_events"]) {
        if (key["version"] == item.keyVersion)
          delivery.keyEvents.push_back(key["encoded_event"].get<std::string>());
      }
      delivery.events.push_back(std::move(item));
      deliveries.push_back(std::move(delivery));
    }
  }
  return deliveries;
}

struct CacheRun {
  double cpuMicrosPerEvent = 0;  // this thread plus the helper
  double relayShare = 0;
  size_t opened = 0, events = 0;
  size_t cachedUsers = 0;
  std::vector<double> openMillis;  // wall time of each open()
};

// `pages` through SenderKeys and a helper of the relay's own, after the
// cache has seen `users` users (the world's own, the rest made up: their
// records are copies of the person's, which no decrypt of these events brings).
std::optional<CacheRun> runCache(const Json& world, const std::vector<BenchPage>& pages,
                                 size_t users) {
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

  CacheRun run;
  double selfBefore = threadCpuMicros(), helperBefore = cpuMicros(helper.pid());
  for (const BenchPage& page : pages) {
    auto began = std::chrono::steady_clock::now();
    DecryptedEvents opened = keys.open(page.keyEvents, page.events);
    run.openMillis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
            .count());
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

void printBilling(const char* label, const Billing& billed, size_t messages) {
  double n = static_cast<double>(messages);
  std::printf("%-34s %8.3f %8.3f %8.3f %8.3f\n", label, static_cast<double>(billed.deliveries) / n,
              static_cast<double>(billed.events) / n, static_cast<double>(billed.users) / n,
              static_cast<double>(billed.total()) / n);
}

void printStreamPath(const StreamRun& stream, const CacheRun& decrypts, const PathRun& polled,
                     size_t messages) {
  std::printf("\nthe stream path: %zu messages, each delivered alone on the Activity API stream\n",
              messages);
  double p50 = percentile(stream.latencyMillis, 0.5), p99 = percentile(stream.latencyMillis, 0.99);
  std::printf("%-44s %8s %8s %8s\n", "", "median", "p99", "max");
  std::printf("%-44s %8.2f %8.2f %8.2f ms\n", "stand-in's write -> PUT at the homeserver", p50, p99,
              percentile(stream.latencyMillis, 1.0));
  std::printf("%-44s %8.2f %8.2f %8.2f ms\n", "the helper's decrypt of one (SenderKeys::open)",
              percentile(decrypts.openMillis, 0.5), percentile(decrypts.openMillis, 0.99),
              percentile(decrypts.openMillis, 1.0));
  std::printf("latency p99 %.2f ms   goal < 50 ms: %s   (%zu of %zu opened in the helper alone)\n",
              p99, p99 < 50 ? "met" : "MISSED", decrypts.opened, decrypts.events);
  std::printf("\n%-44s %10s\n", "", "CPU/msg us");
  std::printf("%-44s %10.0f  (relay %.0f%%, helper %.0f%%; %zu safety-net polls among them)\n",
              "stream, relay + helper", stream.cpuMicrosPerMessage, 100 * stream.relayShare,
              100 * (1 - stream.relayShare), stream.pollsDuring);
  std::printf("%-44s %10.0f  (relay %.0f%%, helper %.0f%%; batches of %zu a poll)\n",
              "poll, relay + helper", polled.cpuMicrosPerMessage, 100 * polled.relayShare,
              100 * (1 - polled.relayShare), kBatch);
  std::printf("%-44s %10.0f\n", "the helper's decrypt alone, one at a time",
              decrypts.cpuMicrosPerEvent);
  std::printf(
      "stream / poll: %.2fx; then the safety-net poll that reads them again: %.0f ms "
      "(%.0f us a message)\n",
      stream.cpuMicrosPerMessage / polled.cpuMicrosPerMessage, stream.safetyNetCpuMs,
      1000 * stream.safetyNetCpuMs / static_cast<double>(messages));
  std::printf("PUTs at the end: %zu for the %zu messages and the one at the start\n",
              stream.forwarded, messages);
  std::printf("\nbilled per message (deduplicated as over one UTC day):\n%-34s %8s %8s %8s %8s\n",
              "", "chat.rcv", "events", "users", "total");
  printBilling("stream + the safety-net poll after", stream.billed, messages);
  printBilling("poll", polled.billed, messages);
  // With poll_seconds 60 (the default): the safety-net poll every 10 minutes,
  // the poll every minute.
  std::printf(
      "\nbilled per idle hour (one idle poll's resources on a fresh day x polls an hour, "
      "poll_seconds 60):\n");
  std::printf("  stream: %zu a safety-net poll x 6 = %zu    poll: %zu a poll x 60 = %zu\n",
              stream.idlePoll.total(), stream.idlePoll.total() * 6, polled.idlePoll.total(),
              polled.idlePoll.total() * 60);
  std::printf(
      "  (idle polls bill %zu events and %zu users on the stream path, %zu and %zu on the "
      "poll path)\n",
      stream.idlePoll.events, stream.idlePoll.users, polled.idlePoll.events, polled.idlePoll.users);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  size_t messages = argc > 1 ? std::max<size_t>(kBatch, std::stoul(argv[1])) : 4000;
  std::chrono::seconds idle(argc > 2 ? std::max(1L, std::stol(argv[2])) : 10);
  // The stream run's first message is there at the start.
  size_t deliveries =
      std::min(messages - 1, argc > 3 ? std::max<size_t>(1, std::stoul(argv[3])) : 1000);
  std::printf("X Chat path: %zu messages in %zu direct conversations\n", messages, kConversations);
  std::fflush(stdout);
  Json world = buildXChatWorld(benchScript(messages));
  if (world.is_null()) return 1;

  std::optional<Json> floor = runFloor(world);
  std::optional<PathRun> xChat = runXChat(world, messages, idle);
  std::optional<double> dmEvents = runDmEvents(messages);
  std::vector<BenchPage> pages = pagesOf(world);
  std::optional<CacheRun> fewUsers = runCache(world, pages, kConversations + 1);
  std::optional<CacheRun> manyUsers = runCache(world, pages, kManyUsers);
  std::optional<StreamRun> stream = runStream(world, deliveries);
  std::optional<CacheRun> deliveryDecrypts =
      runCache(world, deliveriesOf(world, deliveries), kConversations + 1);
  std::optional<PathRun> polled =
      deliveries == messages ? xChat : runXChat(world, deliveries, std::chrono::seconds(1));
  if (!floor || !xChat || !dmEvents || !fewUsers || !manyUsers || !stream || !deliveryDecrypts ||
      !polled) {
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
  printStreamPath(*stream, *deliveryDecrypts, *polled, deliveries);
  return 0;
}
