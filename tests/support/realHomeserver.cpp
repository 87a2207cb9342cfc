/*
 * Gives the tests users, logins and sessions on a running Synapse, and a look into its log and
 * database. RealHomeserver registers accounts through a script and books each of its password
 * logins in a budget file; MatrixClient then sends its requests with the token of such a login.
 * Nearly all requests pass through answerOf(), which waits out rate limits and throws on any other
 * refusal. Test processes share the budget and the admin session through files in one folder, each
 * guarded by a FileLock. admin() takes its own lock first and the budget's inside it.
 */
#include "realHomeserver.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/childProcess.h"
#include "platform/httpClient.h"
#include "platform/ownedFd.h"
#include "platform/stateFile.h"
#include "xChatRelayFixture.h"

using namespace std::chrono_literals;

namespace {

// Synapse limits logins per client address (rc_login.address: a burst of 3,
// then 0.17 a second), and every test logs in from 127.0.0.1. The budget the
// tests book is a leaky bucket a little smaller and slower than the server's,
// so that a login that comes a moment late still fits.
constexpr double kLoginBurst = 2;
constexpr double kLoginsPerSecond = 0.15;

// An exclusive flock on `path` for the holder's life: how the test processes
// of one run take turns with the files they share.
class FileLock {
 public:
  // Close-on-exec matters here: admin() starts register.sh while it holds a lock, and a child that
  // inherited the descriptor would keep the flock alive after the holder had closed its own.
  explicit FileLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (!fd_) throw std::runtime_error("cannot open " + path.string());
    // A signal can interrupt the blocking flock without the lock being taken, so EINTR means
    // another try and any other error is final.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw std::runtime_error("cannot lock " + path.string());
    }
  }
  int fd() const { return fd_.get(); }

 private:
  OwnedFd fd_;  // closing it releases the lock
};

std::chrono::milliseconds unixMillisecondsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
}

// The wait a 429 answer asks for, and whether it is one.
std::optional<std::chrono::milliseconds> rateLimitWait(const HttpResult& result) {
  // Anything but a 429, a request without a response included, yields no wait and is left for the
  // caller to judge.
  if (!result.response || result.response->status != 429) return std::nullopt;
  auto body = nlohmann::json::parse(result.response->body, nullptr, false);
  if (body.is_object() && body.contains("retry_after_ms") && body["retry_after_ms"].is_number()) {
    // The extra 100 ms keeps the repeat from arriving just before the limit opens: a requested
    // 2000 ms becomes 2100 ms.
    return std::chrono::milliseconds(body["retry_after_ms"].get<long long>() + 100);
  }
  // A 429 that names no usable time still gets a pause.
  return 1s;
}

// Sends `request`, repeating it after each 429 as the server asks, a few
// times; throws unless the answer is 2xx.
nlohmann::json answerOf(const HttpRequest& request, std::string_view shownPath) {
  HttpResult result = sendRequest(request);
  // At most nine sends in all: the first and eight repeats. If the last is still a 429, it falls
  // through to the status check below and throws.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::optional<std::chrono::milliseconds> wait = rateLimitWait(result);
    if (!wait) break;
    std::this_thread::sleep_for(*wait);
    result = sendRequest(request);
  }
  std::string what = request.method + " " + std::string(shownPath);
  if (!result.response) throw std::runtime_error(what + ": " + result.failure);
  const HttpResponse& response = *result.response;
  if (response.status < 200 || response.status > 299) {
    throw std::runtime_error(what + ": status " + std::to_string(response.status) + " " +
                             response.body.substr(0, 300));
  }
  // An empty 2xx body becomes an empty object, since parsing an empty text would throw.
  if (response.body.empty()) return nlohmann::json::object();
  return nlohmann::json::parse(response.body);
}

std::string clientPath(std::string_view path) { return "/_matrix/client/v3" + std::string(path); }

std::vector<RoomEvent> eventsOf(const nlohmann::json& events) {
  std::vector<RoomEvent> seen;
  for (const nlohmann::json& event : events) {
    RoomEvent room{event.value("type", ""), event.value("sender", ""), event.value("event_id", ""),
                   event.value("content", nlohmann::json::object())};
    // "unsigned" is optional, so an event without it, or without a transaction ID in it, keeps an
    // empty transactionId.
    if (event.contains("unsigned")) {
      room.transactionId = event["unsigned"].value("transaction_id", "");
    }
    seen.push_back(std::move(room));
  }
  return seen;
}

}  // namespace

std::string randomLetters(size_t count) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device source;
  std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
  std::string letters;
  for (size_t i = 0; i < count; ++i) letters += kLetters[pick(source)];
  return letters;
}

RealHomeserver::RealHomeserver(std::string baseUrl, std::filesystem::path folder)
    : baseUrl_(std::move(baseUrl)), folder_(std::move(folder)) {}

std::optional<RealHomeserver> RealHomeserver::fromEnvironment() {
  const char* url = std::getenv(kHomeserverUrlVariable);
  const char* folder = std::getenv(kHomeserverDirVariable);
  // A variable set to the empty string counts as unset.
  if (url == nullptr || *url == '\0' || folder == nullptr || *folder == '\0') return std::nullopt;
  return RealHomeserver(url, folder);
}

// Creates the folder on the way, so that a caller can open or lock the returned path at once even
// when it is the first of the run.
std::filesystem::path RealHomeserver::tierFile(std::string_view name) const {
  std::filesystem::path tier = folder_ / "test-tier";
  std::filesystem::create_directories(tier);
  return tier / name;
}

// Success is judged by the script's output alone: a line reading exactly "Success!" must appear.
// Reading goes on after that line until the output ends or no line comes for 60 seconds, and only
// then is the child stopped.
MatrixAccount RealHomeserver::registerUser(std::string_view role, bool admin) const {
  MatrixAccount account;
  account.localpart = std::string(role) + "-" + randomLetters(10);
  account.userId = "@" + account.localpart + ":localhost";
  account.password = "pw-" + randomLetters(24);
  std::vector<std::string> argv{(folder_ / "register.sh").string(), account.localpart,
                                account.password};
  if (admin) argv.push_back("--admin");
  ChildProcess registration;
  if (std::optional<std::string> failure = registration.start(argv)) {
    throw std::runtime_error("register.sh: " + *failure);
  }
  bool registered = false;
  for (;;) {
    ChildLine line = registration.readLine(60s);
    if (line.end != LineEnd::kLine) break;
    if (line.line == "Success!") registered = true;
  }
  registration.stop();
  if (!registered) throw std::runtime_error("register.sh did not register " + account.localpart);
  return account;
}

void RealHomeserver::awaitLoginTurn() const {
  FileLock budget(tierFile("logins"));
  // The file holds the bucket's level and when it was last counted.
  double level = 0;
  long long countedAt = 0;
  // The lock above has created the file if need be. An empty one leaves both values at zero, so
  // the first login finds an empty bucket and goes ahead.
  std::istringstream(fileOf(tierFile("logins"))) >> level >> countedAt;
  auto now = unixMillisecondsNow();
  level = std::max(
      0.0, level - static_cast<double>(now.count() - countedAt) / 1000.0 * kLoginsPerSecond);
  if (level + 1 > kLoginBurst) {
    auto wait = std::chrono::milliseconds(
        static_cast<long long>((level + 1 - kLoginBurst) / kLoginsPerSecond * 1000.0) + 1);
    // The sleep happens with the lock held, so other processes queue behind this one and do not
    // book the same free place.
    std::this_thread::sleep_for(wait);
    now += wait;
    // After the wait exactly one login fits, so the level is set rather than computed again; `now`
    // was moved on by the same wait to match it.
    level = kLoginBurst - 1;
  }
  level += 1;
  std::string text = std::to_string(level) + " " + std::to_string(now.count()) + "\n";
  // The file is rewritten in place through the locked descriptor. Replacing it by a rename would
  // leave waiting processes holding a lock on the old file.
  if (::ftruncate(budget.fd(), 0) != 0 ||
      ::pwrite(budget.fd(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write the login budget");
  }
}

MatrixLogin RealHomeserver::logIn(const MatrixAccount& account, std::string_view deviceId) const {
  nlohmann::json body{{"type", "m.login.password"},
                      {"identifier", {{"type", "m.id.user"}, {"user", account.localpart}}},
                      {"password", account.password}};
  // Without a device ID the server makes one up, which is why the returned login takes its ID from
  // the answer.
  if (!deviceId.empty()) body["device_id"] = deviceId;
  awaitLoginTurn();
  HttpRequest request{
      "POST", baseUrl_ + clientPath("/login"), {"Content-Type: application/json"}, body.dump()};
  nlohmann::json answer = answerOf(request, clientPath("/login"));
  return {answer.at("user_id"), answer.at("device_id"), answer.at("access_token")};
}

// The lock is held from the look at the kept session to the writing of a new one, so processes
// that start together register one admin: the first makes it, the others wait and then read it.
MatrixLogin RealHomeserver::admin() const {
  FileLock turn(tierFile("admin.lock"));
  std::string kept = tierFile("admin.json").string();
  StateFileRead file = readStateFile(kept);
  if (file.exists && file.failure.empty()) {
    auto saved = nlohmann::json::parse(file.content, nullptr, false);
    if (saved.is_object()) {
      MatrixLogin login{saved.value("user_id", ""), saved.value("device_id", ""),
                        saved.value("access_token", "")};
      // The kept token is tried against the server before use. A missing, unreadable or refused
      // session leads to a new admin below.
      if (MatrixClient(*this, login).tokenWorks()) return login;
    }
  }
  MatrixLogin login = logIn(registerUser("tieradmin", true));
  MatrixClient client(*this, login);
  // Comes before the session is saved, so that whoever reads the file finds an account whose
  // limits are already lifted.
  client.liftRateLimits(login.userId);
  nlohmann::json saved{{"user_id", login.userId},
                       {"device_id", login.deviceId},
                       {"access_token", login.accessToken}};
  if (std::optional<std::string> failure = replaceStateFile(kept, saved.dump())) {
    throw std::runtime_error(*failure);
  }
  return login;
}

RealHomeserver::LogMark RealHomeserver::logMark() const {
  std::error_code ignored;
  std::uintmax_t size = std::filesystem::file_size(folder_ / "homeserver.log", ignored);
  // file_size reports an error, such as a log that does not exist yet, as -1. The offset is then 0
  // and a later search reads the log from its start.
  return {size == static_cast<std::uintmax_t>(-1) ? 0 : static_cast<std::size_t>(size),
          std::chrono::system_clock::now()};
}

namespace {

// The time stamp that opens a line of Synapse's log, "2026-12-21 09:00:00,123"
// in local time; nullopt for a line without one.
std::optional<std::chrono::system_clock::time_point> logLineTime(const std::string& line) {
  std::tm parts{};
  int milliseconds = 0;
  if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d,%d", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec,
                  &milliseconds) != 7) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. The -1 below
  // leaves it to mktime to find out whether daylight saving time applies.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  parts.tm_isdst = -1;
  std::time_t seconds = std::mktime(&parts);
  if (seconds == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(milliseconds);
}

}  // namespace

bool RealHomeserver::waitForLoggedRequest(const LogMark& mark, std::string_view userId,
                                          std::string_view pathPart,
                                          std::chrono::milliseconds timeout) const {
  // Synapse's access log: "<time> - ... {@user:localhost} Processed request: ...
  // "GET /path HTTP/1.1" ...". Every line written after the mark stands after
  // its offset, unless the log was turned over at midnight.
  std::string who = "{" + std::string(userId) + "} Processed request:";
  // The deadline is tested after each pass over the log, so even a zero timeout reads it once.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Opened afresh on each pass, so that a log turned over while waiting is read under its new
    // file.
    std::ifstream log(folder_ / "homeserver.log", std::ios::binary);
    log.seekg(0, std::ios::end);
    // A log shorter than the mark's offset must be a new one, so it is read from the start.
    bool turnedOver = static_cast<std::size_t>(log.tellg()) < mark.offset;
    log.seekg(turnedOver ? 0 : static_cast<std::streamoff>(mark.offset));
    for (std::string line; std::getline(log, line);) {
      if (line.find(who) == std::string::npos || line.find(pathPart) == std::string::npos) continue;
      std::optional<std::chrono::system_clock::time_point> ended = logLineTime(line);
      // Lines after the offset may still tell of requests that ended before the mark, because they
      // were written late; only a time stamp past the mark counts.
      if (ended && *ended > mark.at) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // These requests carry no token, so their own log lines do not name the user searched for.
    flushLog();
    std::this_thread::sleep_for(100ms);
  }
}

void RealHomeserver::flushLog() const {
  // Synapse keeps up to ten lines before it writes them (or five seconds):
  // ten requests of its own make it write those it holds.
  HttpRequest versions{"GET", baseUrl_ + "/_matrix/client/versions", {}, ""};
  for (int i = 0; i < 10; ++i) sendRequest(versions);
}

std::string RealHomeserver::databaseBytes() const {
  std::filesystem::path database = folder_ / "data" / "homeserver.db";
  // SQLite keeps committed pages in the "-wal" file until a checkpoint moves them into the
  // database, so a search of the database file alone could miss recent data.
  return fileOf(database) + fileOf(database.string() + "-wal");
}

MatrixClient::MatrixClient(const RealHomeserver& server, MatrixLogin login)
    : baseUrl_(server.baseUrl()), login_(std::move(login)) {}

// `path` is the whole path below the base address, ready encoded. A null `body` sends none. Error
// texts show the path without its query, which keeps long filters and page tokens out of them.
nlohmann::json MatrixClient::call(const std::string& method, const std::string& path,
                                  const nlohmann::json& body) {
  HttpRequest request{
      method,
      baseUrl_ + path,
      {"Content-Type: application/json", "Authorization: Bearer " + login_.accessToken},
      body.is_null() ? "" : body.dump()};
  return answerOf(request, path.substr(0, path.find('?')));
}

std::string MatrixClient::createRoom(const RoomOptions& options) {
  nlohmann::json state = nlohmann::json::array();
  state.push_back({{"type", "m.room.history_visibility"},
                   {"state_key", ""},
                   {"content", {{"history_visibility", options.historyVisibility}}}});
  // As part of the initial state, encryption is on before anyone can send to the room.
  if (options.encrypted) {
    state.push_back({{"type", "m.room.encryption"},
                     {"state_key", ""},
                     {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}});
  }
  nlohmann::json answer = call("POST", clientPath("/createRoom"),
                               {{"preset", "private_chat"}, {"initial_state", state}});
  return answer.at("room_id");
}

void MatrixClient::invite(const std::string& roomId, const std::string& userId) {
  call("POST", clientPath("/rooms/" + pathSegment(roomId) + "/invite"), {{"user_id", userId}});
}

std::string MatrixClient::sendText(const std::string& roomId, const std::string& body) {
  // The server treats a repeated transaction ID from one session as the same send, so a repeat in
  // answerOf() cannot post twice. The counter tells this object's sends apart; the random letters
  // do so for several clients that share a token.
  std::string txn = "client-" + randomLetters(8) + "-" + std::to_string(++transactions_);
  nlohmann::json answer =
      call("PUT", clientPath("/rooms/" + pathSegment(roomId) + "/send/m.room.message/" + txn),
           {{"msgtype", "m.text"}, {"body", body}});
  return answer.at("event_id");
}

std::vector<RoomEvent> MatrixClient::roomEvents(const std::string& roomId) {
  // Without "from", dir=f would start at the live end: page backwards from
  // there and turn the result around.
  std::vector<RoomEvent> events;
  std::string from;
  for (;;) {
    std::string path = clientPath("/rooms/" + pathSegment(roomId) + "/messages?dir=b&limit=100");
    if (!from.empty()) path += "&from=" + queryComponent(from);
    nlohmann::json page = call("GET", path);
    const nlohmann::json& chunk = page.value("chunk", nlohmann::json::array());
    std::vector<RoomEvent> older = eventsOf(chunk);
    events.insert(events.end(), older.begin(), older.end());
    // Paging ends at an empty page or at one that gives no token for older events.
    if (chunk.empty() || !page.contains("end")) break;
    from = page["end"];
  }
  // Each page is newest first and the pages run back in time, so one reversal of the whole list
  // puts it in order.
  std::reverse(events.begin(), events.end());
  return events;
}

std::vector<RoomEvent> MatrixClient::syncedTimeline(const std::string& roomId) {
  // The filter narrows the answer to this room and at most 100 timeline events.
  nlohmann::json filter{{"room", {{"rooms", {roomId}}, {"timeline", {{"limit", 100}}}}}};
  nlohmann::json answer =
      call("GET", clientPath("/sync?timeout=0&filter=" + queryComponent(filter.dump())));
  // The room ID goes into the pointer unescaped, so it must hold neither "/" nor "~". A room the
  // user has not joined is absent from the answer and gives an empty list.
  nlohmann::json::json_pointer timeline("/rooms/join/" + roomId + "/timeline/events");
  return eventsOf(answer.contains(timeline) ? answer[timeline] : nlohmann::json::array());
}

std::optional<DeviceIdentity> MatrixClient::deviceIdentity(const std::string& userId,
                                                           const std::string& deviceId) {
  nlohmann::json answer =
      call("POST", clientPath("/keys/query"), {{"device_keys", {{userId, {deviceId}}}}});
  // Indexing a non-const JSON object adds null for a missing key, so a user the server left out
  // ends as nullopt below and not as an exception.
  const nlohmann::json& devices = answer["device_keys"][userId];
  if (!devices.is_object() || !devices.contains(deviceId)) return std::nullopt;
  nlohmann::json keys = devices.at(deviceId).value("keys", nlohmann::json::object());
  return DeviceIdentity{keys.value("curve25519:" + deviceId, ""),
                        keys.value("ed25519:" + deviceId, "")};
}

// Bypasses answerOf(), because a refused token is an expected result here and not an error. Any
// status but 200, or no response, counts as not working.
bool MatrixClient::tokenWorks() {
  HttpRequest request{"GET",
                      baseUrl_ + clientPath("/account/whoami"),
                      {"Authorization: Bearer " + login_.accessToken},
                      ""};
  HttpResult result = sendRequest(request);
  return result.response && result.response->status == 200;
}

void MatrixClient::sendToDevice(const std::string& userId, const std::string& deviceId,
                                const std::string& type) {
  std::string txn = "client-" + randomLetters(8) + "-" + std::to_string(++transactions_);
  call("PUT", clientPath("/sendToDevice/" + pathSegment(type) + "/" + txn),
       {{"messages", {{userId, {{deviceId, nlohmann::json::object()}}}}}});
}

void MatrixClient::forceJoin(const std::string& roomId, const std::string& userId) {
  call("POST", "/_synapse/admin/v1/join/" + pathSegment(roomId), {{"user_id", userId}});
}

void MatrixClient::liftRateLimits(const std::string& userId) {
  // Zero for both is Synapse's "no limit at all".
  call("POST", "/_synapse/admin/v1/users/" + pathSegment(userId) + "/override_ratelimit",
       {{"messages_per_second", 0}, {"burst_count", 0}});
}

std::vector<std::string> MatrixClient::devicesOf(const std::string& userId) {
  nlohmann::json answer =
      call("GET", "/_synapse/admin/v2/users/" + pathSegment(userId) + "/devices");
  std::vector<std::string> devices;
  for (const nlohmann::json& device : answer.value("devices", nlohmann::json::array())) {
    devices.push_back(device.value("device_id", ""));
  }
  // Sorted so that two lists can be compared whatever order the server gives.
  std::sort(devices.begin(), devices.end());
  return devices;
}
