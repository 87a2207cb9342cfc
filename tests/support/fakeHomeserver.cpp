#include "fakeHomeserver.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "matrix.h"

namespace {

constexpr std::string_view kR0Prefix = "/_matrix/client/r0/";
constexpr std::string_view kV3Prefix = "/_matrix/client/v3/";
// The room whose timeline /sync answers carry: matrixSettingsFor()'s.
constexpr const char* kRoomId = "!wren:localhost";

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

std::string percentDecoded(std::string_view text) {
  int length = 0;
  std::unique_ptr<char, CurlTextDeleter> decoded(
      curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length));
  if (!decoded) return std::string(text);
  return std::string(decoded.get(), static_cast<size_t>(length));
}

std::vector<std::string_view> pathSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

std::string matrixError(std::string_view errcode, std::string_view error) {
  nlohmann::ordered_json answer{{"errcode", errcode}, {"error", error}};
  return answer.dump();
}

std::string stringMember(const nlohmann::json& object, const char* name) {
  auto member = object.find(name);
  return member != object.end() && member->is_string() ? member->get<std::string>() : "";
}

// The member `name` when it is an object, else an empty one: a reference
// that outlives a range-for over its items.
const nlohmann::json& objectMember(const nlohmann::json& object, const char* name) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  auto member = object.find(name);
  return member != object.end() && member->is_object() ? *member : kEmpty;
}

// The percent-decoded value of `name` in a query string, "" when absent.
std::string queryValue(std::string_view query, std::string_view name) {
  for (size_t start = 0; start <= query.size();) {
    size_t end = std::min(query.find('&', start), query.size());
    std::string_view pair = query.substr(start, end - start);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return percentDecoded(pair.substr(name.size() + 1));
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

FakeHomeserver::FakeHomeserver(HomeserverAccount account)
    : account_(std::move(account)),
      password_(account_.password),
      server_([this](const RecordedRequest& request, ResponseWriter& writer) {
        handle(request, writer);
      }) {}

void FakeHomeserver::overrideLoginAnswer(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  loginOverride_ = std::move(answer);
}

void FakeHomeserver::queueLoginAnswers(std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(mutex_);
  for (ScriptedAnswer& answer : answers) loginScript_.push_back(std::move(answer));
}

std::string FakeHomeserver::tokenOf(int generation) const {
  if (generation == 0) return account_.accessToken;
  return account_.accessToken + "-" + std::to_string(generation);
}

void FakeHomeserver::expireLocked(bool softLogout) {
  ++tokenGeneration_;
  softLogout_ = softLogout;
}

void FakeHomeserver::changePassword(std::string password) {
  std::lock_guard lock(mutex_);
  password_ = std::move(password);
}

void FakeHomeserver::expireToken(bool softLogout) {
  std::lock_guard lock(mutex_);
  expireLocked(softLogout);
}

void FakeHomeserver::expireTokenAfter(int sends, bool softLogout) {
  std::lock_guard lock(mutex_);
  sendsBeforeExpiry_ = sends;
  softLogoutScheduled_ = softLogout;
}

std::string FakeHomeserver::currentToken() const {
  std::lock_guard lock(mutex_);
  return tokenOf(tokenGeneration_);
}

std::vector<std::string> FakeHomeserver::loginDeviceIds() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const RecordedRequest& login : logins_) {
    auto body = nlohmann::json::parse(login.body, nullptr, false);
    ids.push_back(body.is_object() ? stringMember(body, "device_id") : "");
  }
  return ids;
}

void FakeHomeserver::queueSendAnswers(std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(mutex_);
  for (ScriptedAnswer& answer : answers) sendScript_.push_back(std::move(answer));
}

std::vector<DeliveredEvent> FakeHomeserver::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool FakeHomeserver::waitForEvents(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

int FakeHomeserver::sendAttempts() const {
  std::lock_guard lock(mutex_);
  return sendAttempts_;
}

std::vector<RecordedRequest> FakeHomeserver::loginRequests() const {
  std::lock_guard lock(mutex_);
  return logins_;
}

void FakeHomeserver::serveOnlyV3() {
  std::lock_guard lock(mutex_);
  onlyV3_ = true;
}

void FakeHomeserver::reflectRequestHeaders() {
  std::lock_guard lock(mutex_);
  reflectHeaders_ = true;
}

void FakeHomeserver::delaySendAnswers(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  sendAnswerDelay_ = delay;
}

std::vector<RecordedRequest> FakeHomeserver::whoamiRequests() const {
  std::lock_guard lock(mutex_);
  return whoamis_;
}

std::string FakeHomeserver::reflected(nlohmann::ordered_json answer,
                                      const RecordedRequest& request) const {
  bool reflect = false;
  {
    std::lock_guard lock(mutex_);
    reflect = reflectHeaders_;
  }
  if (reflect) {
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto& [name, value] : request.headers) headers[name] = value;
    answer["request_headers"] = std::move(headers);
  }
  return answer.dump();
}

std::optional<ScriptedAnswer> FakeHomeserver::refusedToken(const RecordedRequest& request,
                                                           std::string& deviceId) const {
  std::string authorization = request.header("Authorization");
  if (authorization.empty()) {
    return answerWith(401, matrixError("M_MISSING_TOKEN", "Missing access token."));
  }
  std::lock_guard lock(mutex_);
  std::string liveToken = tokenOf(tokenGeneration_);
  if (authorization == "Bearer " + liveToken) {
    auto device = deviceOfToken_.find(liveToken);
    deviceId = device == deviceOfToken_.end() ? "" : device->second;
    return std::nullopt;
  }
  for (int generation = 0; generation < tokenGeneration_; ++generation) {
    if (authorization != "Bearer " + tokenOf(generation)) continue;
    nlohmann::ordered_json expired{{"errcode", "M_UNKNOWN_TOKEN"},
                                   {"error", "Access token has expired"},
                                   {"soft_logout", softLogout_}};
    return answerWith(401, expired.dump());
  }
  return answerWith(401, matrixError("M_UNKNOWN_TOKEN", "Invalid access token passed."));
}

void FakeHomeserver::handleWhoami(const RecordedRequest& request, ResponseWriter& writer) {
  {
    std::lock_guard lock(mutex_);
    whoamis_.push_back(request);
  }
  std::string deviceId;
  if (std::optional<ScriptedAnswer> refusal = refusedToken(request, deviceId)) {
    writer.respond(*refusal);
    return;
  }
  nlohmann::ordered_json answer{{"user_id", botUserId()}};
  if (!deviceId.empty()) answer["device_id"] = deviceId;
  writer.respond(200, reflected(std::move(answer), request));
}

void FakeHomeserver::setUploadLimit(std::optional<std::uint64_t> limit) {
  std::lock_guard lock(mutex_);
  uploadLimit_ = limit;
}

void FakeHomeserver::serveMediaOnlyR0() {
  std::lock_guard lock(mutex_);
  mediaOnlyR0_ = true;
}

void FakeHomeserver::queueUploadAnswers(std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(mutex_);
  for (ScriptedAnswer& answer : answers) uploadScript_.push_back(std::move(answer));
}

void FakeHomeserver::holdMediaEvents(bool held) {
  {
    std::lock_guard lock(mutex_);
    holdMediaEvents_ = held;
  }
  server_.wakeHeldConnections();
}

int FakeHomeserver::heldMediaEvents() const {
  std::lock_guard lock(mutex_);
  return heldMediaEvents_;
}

std::vector<UploadedMedia> FakeHomeserver::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

int FakeHomeserver::mediaConfigRequests() const {
  std::lock_guard lock(mutex_);
  return mediaConfigRequests_;
}

void FakeHomeserver::handleMedia(const RecordedRequest& request, std::string_view version,
                                 std::string_view path, ResponseWriter& writer) {
  std::string deviceId;
  std::optional<ScriptedAnswer> scripted;
  {
    std::lock_guard lock(mutex_);
    if (version == "v3" && mediaOnlyR0_) {
      writer.respond(404, matrixError("M_UNRECOGNIZED", "Unrecognized request"));
      return;
    }
    if (path == "upload" && !uploadScript_.empty()) {
      scripted = std::move(uploadScript_.front());
      uploadScript_.pop_front();
    }
  }
  if (scripted) {
    writer.respond(*scripted);
    return;
  }
  if (std::optional<ScriptedAnswer> refusal = refusedToken(request, deviceId)) {
    writer.respond(*refusal);
    return;
  }
  std::lock_guard lock(mutex_);
  if (path == "config" && request.method == "GET") {
    ++mediaConfigRequests_;
    nlohmann::json answer = nlohmann::json::object();
    if (uploadLimit_) answer["m.upload.size"] = *uploadLimit_;
    writer.respond(200, answer.dump());
    return;
  }
  if (path == "upload" && request.method == "POST") {
    if (uploadLimit_ && request.body.size() > *uploadLimit_) {
      writer.respond(413, matrixError("M_TOO_LARGE", "Cannot upload files larger than the limit"));
      return;
    }
    std::string filename = queryValue(request.query, "filename");
    std::string uri = "mxc://fake.server/m" + std::to_string(uploads_.size() + 1);
    uploads_.push_back(
        {request.header("Content-Type"), filename, request.body, uri, std::string(version)});
    writer.respond(200, nlohmann::json{{"content_uri", uri}}.dump());
    return;
  }
  writer.respond(404, matrixError("M_UNRECOGNIZED", "Unrecognized request"));
}

void FakeHomeserver::handle(const RecordedRequest& request, ResponseWriter& writer) {
  std::string_view path = request.path;
  bool onlyV3 = false;
  {
    std::lock_guard lock(mutex_);
    onlyV3 = onlyV3_;
  }
  for (std::string_view version : {"v3", "r0"}) {
    std::string prefix = "/_matrix/media/" + std::string(version) + "/";
    if (path.starts_with(prefix)) {
      handleMedia(request, version, path.substr(prefix.size()), writer);
      return;
    }
  }
  if (path.starts_with(kV3Prefix)) {
    path.remove_prefix(kV3Prefix.size());
  } else if (path.starts_with(kR0Prefix) && !onlyV3) {
    path.remove_prefix(kR0Prefix.size());
  } else {
    writer.respond(404, matrixError("M_UNRECOGNIZED", "Unrecognized request"));
    return;
  }
  if (path == "account/whoami") {
    if (request.method != "GET") {
      writer.respond(405, matrixError("M_UNRECOGNIZED", "Unrecognized request"));
      return;
    }
    handleWhoami(request, writer);
    return;
  }
  if (path == "login") {
    if (request.method != "POST") {
      writer.respond(405, matrixError("M_UNRECOGNIZED", "Unrecognized request"));
      return;
    }
    handleLogin(request, writer);
    return;
  }
  if (path == "sync" && request.method == "GET") {
    handleSync(request, writer);
    return;
  }
  if (path.starts_with("keys/") || path.starts_with("sendToDevice/")) {
    handleKeys(request, path, writer);
    return;
  }
  if (path.starts_with("rooms/")) {
    std::vector<std::string_view> segments = pathSegments(path.substr(6));
    if (segments.size() >= 3 && segments[1] == "state" && request.method == "GET") {
      handleRoomState(request, segments[2], writer);
      return;
    }
    if (segments.size() == 2 && segments[1] == "joined_members" && request.method == "GET") {
      std::string deviceId;
      if (std::optional<ScriptedAnswer> refusal = refusedToken(request, deviceId)) {
        writer.respond(*refusal);
        return;
      }
      nlohmann::ordered_json joined{{botUserId(), {{"display_name", account_.user}}}};
      std::lock_guard lock(mutex_);
      for (const std::string& member : members_) joined[member] = nlohmann::json::object();
      writer.respond(200, nlohmann::ordered_json{{"joined", joined}}.dump());
      return;
    }
    bool sendable = segments.size() == 4 && segments[1] == "send" &&
                    (segments[2] == "m.room.message" || segments[2] == "m.room.encrypted");
    if (sendable && !segments[0].empty() && !segments[3].empty()) {
      if (request.method != "PUT") {
        writer.respond(405, matrixError("M_UNRECOGNIZED", "Unrecognized request"));
        return;
      }
      handleSend(request, percentDecoded(segments[0]), std::string(segments[2]),
                 percentDecoded(segments[3]), writer);
      return;
    }
  }
  writer.respond(404, matrixError("M_UNRECOGNIZED", "Unrecognized request"));
}

void FakeHomeserver::handleSync(const RecordedRequest& request, ResponseWriter& writer) {
  {
    std::lock_guard lock(mutex_);
    syncRequests_.push_back(request);
    mostOpenSyncs_ = std::max(mostOpenSyncs_, ++openSyncs_);
  }
  // Until the handler returns, answered or not.
  struct Closing {
    FakeHomeserver& server;
    ~Closing() {
      std::lock_guard lock(server.mutex_);
      --server.openSyncs_;
    }
  } closing{*this};
  std::string deviceId;
  if (std::optional<ScriptedAnswer> refusal = refusedToken(request, deviceId)) {
    writer.respond(*refusal);
    return;
  }
  int batch = 0;
  std::string since = queryValue(request.query, "since");
  std::chrono::milliseconds limit{};
  {
    std::lock_guard lock(mutex_);
    batch = ++syncs_;
    limit = longPollLimit_;
    // The batches this stand-in answers are "s1", "s2", ...
    if (since.starts_with("s")) takenBatch_ = std::max(takenBatch_, std::atoi(since.c_str() + 1));
    changed_.notify_all();
  }
  // A long-poll: held until there is news or for the timeout the client
  // asked for (at most the limit); the first is answered at once.
  std::chrono::milliseconds hold{};
  std::string timeout = queryValue(request.query, "timeout");
  if (batch > 1 && !since.empty() && !timeout.empty()) {
    hold = std::min(std::chrono::milliseconds(std::atoll(timeout.c_str())), limit);
  }
  if (hold > std::chrono::milliseconds::zero()) {
    HoldEnd end = writer.holdUntil(
        [this] {
          std::lock_guard lock(mutex_);
          return syncNewsPending();
        },
        hold);
    if (end != HoldEnd::kReleased && end != HoldEnd::kTimedOut) return;
  }
  std::lock_guard lock(mutex_);
  writer.respond(200, syncAnswer(batch, deviceId).dump());
}

nlohmann::json FakeHomeserver::oneTimeKeyCounts(const std::string& deviceId) const {
  // What Synapse tells every device, whether or not it uploaded keys.
  nlohmann::json counts{{"signed_curve25519", 0}};
  auto mine = devices_.find(botUserId());
  if (mine == devices_.end() || !mine->second.contains(deviceId)) return counts;
  for (const auto& [id, ignored] : mine->second.at(deviceId).oneTimeKeys) {
    std::string algorithm = id.substr(0, id.find(':'));
    counts[algorithm] = counts.value(algorithm, 0) + 1;
  }
  return counts;
}

nlohmann::json FakeHomeserver::syncAnswer(int batch, const std::string& deviceId) {
  nlohmann::json answer{{"next_batch", "s" + std::to_string(batch)}};
  if (!omitKeyCounts_) answer["device_one_time_keys_count"] = oneTimeKeyCounts(deviceId);
  nlohmann::json unusedFallbacks = nlohmann::json::array();
  auto mine = devices_.find(botUserId());
  if (mine != devices_.end() && mine->second.contains(deviceId) &&
      !mine->second.at(deviceId).fallbackUsed) {
    for (const auto& [id, ignored] : mine->second.at(deviceId).fallbackKeys)
      unusedFallbacks.push_back(id.substr(0, id.find(':')));
  }
  answer["device_unused_fallback_key_types"] = unusedFallbacks;
  if (!changedUsers_.empty()) {
    answer["device_lists"] = {{"changed", changedUsers_}, {"left", nlohmann::json::array()}};
    changedUsers_.clear();
    newsBatch_ = batch;
  }
  if (!timelineToAnnounce_.empty()) {
    answer["rooms"]["join"][kRoomId]["timeline"] = {{"events", timelineToAnnounce_},
                                                    {"limited", false}};
    timelineToAnnounce_.clear();
    newsBatch_ = batch;
  }
  return answer;
}

void FakeHomeserver::handleRoomState(const RecordedRequest& request, std::string_view type,
                                     ResponseWriter& writer) {
  std::string deviceId;
  if (std::optional<ScriptedAnswer> refusal = refusedToken(request, deviceId)) {
    writer.respond(*refusal);
    return;
  }
  bool encrypted = false;
  {
    std::lock_guard lock(mutex_);
    encrypted = roomEncrypted_;
  }
  if (type == "m.room.encryption" && encrypted) {
    writer.respond(200, R"({"algorithm":"m.megolm.v1.aes-sha2"})");
  } else if (type == "m.room.history_visibility") {
    writer.respond(200, R"({"history_visibility":"shared"})");
  } else {
    // A plain room, as the relay's tests mostly need.
    writer.respond(404, matrixError("M_NOT_FOUND", "Event not found."));
  }
}

void FakeHomeserver::handleKeys(const RecordedRequest& request, std::string_view path,
                                ResponseWriter& writer) {
  std::string deviceId;
  if (std::optional<ScriptedAnswer> refusal = refusedToken(request, deviceId)) {
    writer.respond(*refusal);
    return;
  }
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) {
    writer.respond(400, matrixError("M_NOT_JSON", "Content not JSON."));
    return;
  }
  std::vector<std::string_view> segments = pathSegments(path);
  std::unique_lock lock(mutex_);
  if (path == "keys/upload" && request.method == "POST") {
    PublishedDevice& device = devices_[botUserId()][deviceId];
    KeysUpload upload{deviceId, body.value("device_keys", nlohmann::json())};
    if (!upload.deviceKeys.is_null()) device.deviceKeys = upload.deviceKeys;
    for (const auto& [id, key] : objectMember(body, "one_time_keys").items()) {
      device.oneTimeKeys[id] = key;
      ++upload.oneTimeKeys;
    }
    const nlohmann::json& fallbacks = objectMember(body, "fallback_keys");
    if (!fallbacks.empty()) {
      device.fallbackKeys.clear();
      device.fallbackUsed = false;
    }
    for (const auto& [id, key] : fallbacks.items()) {
      device.fallbackKeys[id] = key;
      ++upload.fallbackKeys;
    }
    keysUploads_.push_back(std::move(upload));
    changed_.notify_all();
    std::string answer = nlohmann::json{{"one_time_key_counts", oneTimeKeyCounts(deviceId)}}.dump();
    std::chrono::milliseconds delay = keysUploadDelay_;
    lock.unlock();
    if (delay > std::chrono::milliseconds::zero() && !writer.waitFor(delay)) return;
    writer.respond(200, answer);
    return;
  }
  if (path == "keys/query" && request.method == "POST") {
    writer.respond(200, keysQueryAnswer(body).dump());
    return;
  }
  if (path == "keys/claim" && request.method == "POST") {
    writer.respond(200, keysClaimAnswer(body).dump());
    return;
  }
  if (segments.size() == 3 && segments[0] == "sendToDevice" && request.method == "PUT") {
    toDeviceSends_.push_back({percentDecoded(segments[1]), percentDecoded(segments[2]), deviceId,
                              body.value("messages", nlohmann::json::object())});
    changed_.notify_all();
    writer.respond(200, "{}");
    return;
  }
  writer.respond(404, matrixError("M_UNRECOGNIZED", "Unrecognized request"));
}

nlohmann::json FakeHomeserver::keysQueryAnswer(const nlohmann::json& query) const {
  nlohmann::json deviceKeys = nlohmann::json::object();
  for (const auto& [userId, wanted] : objectMember(query, "device_keys").items()) {
    nlohmann::json found = nlohmann::json::object();
    auto user = devices_.find(userId);
    if (user != devices_.end()) {
      for (const auto& [deviceId, device] : user->second) {
        bool asked = !wanted.is_array() || wanted.empty() ||
                     std::find(wanted.begin(), wanted.end(), deviceId) != wanted.end();
        if (asked && !device.deviceKeys.is_null()) found[deviceId] = device.deviceKeys;
      }
    }
    deviceKeys[userId] = found;
  }
  return {{"device_keys", deviceKeys}, {"failures", nlohmann::json::object()}};
}

nlohmann::json FakeHomeserver::keysClaimAnswer(const nlohmann::json& claim) {
  nlohmann::json claimed = nlohmann::json::object();
  for (const auto& [userId, wanted] : objectMember(claim, "one_time_keys").items()) {
    auto user = devices_.find(userId);
    if (user == devices_.end() || !wanted.is_object()) continue;
    for (const auto& [deviceId, algorithm] : wanted.items()) {
      auto device = user->second.find(deviceId);
      if (device == user->second.end() || !algorithm.is_string()) continue;
      std::string prefix = algorithm.get<std::string>() + ":";
      PublishedDevice& published = device->second;
      auto key = std::find_if(published.oneTimeKeys.begin(), published.oneTimeKeys.end(),
                              [&](const auto& entry) { return entry.first.starts_with(prefix); });
      if (key != published.oneTimeKeys.end()) {
        claimed[userId][deviceId] = {{key->first, key->second}};
        published.oneTimeKeys.erase(key);
        continue;
      }
      // With its one-time keys gone, a device's fallback key is handed out.
      for (const auto& [id, fallback] : published.fallbackKeys) {
        if (!id.starts_with(prefix)) continue;
        claimed[userId][deviceId] = {{id, fallback}};
        published.fallbackUsed = true;
        break;
      }
    }
  }
  return {{"one_time_keys", claimed}, {"failures", nlohmann::json::object()}};
}

void FakeHomeserver::encryptRoom() {
  {
    std::lock_guard lock(mutex_);
    roomEncrypted_ = true;
    timelineToAnnounce_.push_back(
        {{"type", "m.room.encryption"},
         {"state_key", ""},
         {"sender", "@owner:localhost"},
         {"event_id", "$e" + std::to_string(timelineToAnnounce_.size() + 1)},
         {"origin_server_ts", 1767225600000},
         {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}});
  }
  server_.wakeHeldConnections();
}

void FakeHomeserver::addMember(std::string userId) {
  {
    std::lock_guard lock(mutex_);
    timelineToAnnounce_.push_back({{"type", "m.room.member"},
                                   {"state_key", userId},
                                   {"sender", userId},
                                   {"event_id", "$m" + std::to_string(members_.size() + 1)},
                                   {"origin_server_ts", 1767225600000},
                                   {"content", {{"membership", "join"}}}});
    // As Synapse names a user who newly shares a room with the client.
    changedUsers_.push_back(userId);
    members_.push_back(std::move(userId));
  }
  server_.wakeHeldConnections();
}

void FakeHomeserver::addDevice(const std::string& userId, const nlohmann::json& keysUpload) {
  nlohmann::json deviceKeys = keysUpload.value("device_keys", nlohmann::json::object());
  std::lock_guard lock(mutex_);
  PublishedDevice& device = devices_[userId][stringMember(deviceKeys, "device_id")];
  device.deviceKeys = deviceKeys;
  for (const auto& [id, key] : objectMember(keysUpload, "one_time_keys").items())
    device.oneTimeKeys[id] = key;
  for (const auto& [id, key] : objectMember(keysUpload, "fallback_keys").items())
    device.fallbackKeys[id] = key;
}

void FakeHomeserver::announceDeviceChange(std::string userId) {
  {
    std::lock_guard lock(mutex_);
    changedUsers_.push_back(std::move(userId));
  }
  server_.wakeHeldConnections();
}

bool FakeHomeserver::waitUntilSyncTaken(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return !syncNewsPending() && takenBatch_ >= newsBatch_; });
}

void FakeHomeserver::delayKeysUploadAnswers(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  keysUploadDelay_ = delay;
}

std::vector<KeysUpload> FakeHomeserver::keysUploads() const {
  std::lock_guard lock(mutex_);
  return keysUploads_;
}

std::vector<ToDeviceSend> FakeHomeserver::toDeviceSends() const {
  std::lock_guard lock(mutex_);
  return toDeviceSends_;
}

nlohmann::json FakeHomeserver::deviceKeysOf(const std::string& userId,
                                            const std::string& deviceId) const {
  std::lock_guard lock(mutex_);
  auto user = devices_.find(userId);
  if (user == devices_.end()) return nullptr;
  auto device = user->second.find(deviceId);
  return device == user->second.end() ? nlohmann::json() : device->second.deviceKeys;
}

size_t FakeHomeserver::oneTimeKeysLeft(const std::string& deviceId) const {
  std::lock_guard lock(mutex_);
  auto user = devices_.find(botUserId());
  if (user == devices_.end()) return 0;
  auto device = user->second.find(deviceId);
  return device == user->second.end() ? 0 : device->second.oneTimeKeys.size();
}

void FakeHomeserver::omitKeyCounts() {
  std::lock_guard lock(mutex_);
  omitKeyCounts_ = true;
}

void FakeHomeserver::limitLongPolls(std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  longPollLimit_ = limit;
}

int FakeHomeserver::mostSyncsAtOnce() const {
  std::lock_guard lock(mutex_);
  return mostOpenSyncs_;
}

std::vector<RecordedRequest> FakeHomeserver::syncRequests() const {
  std::lock_guard lock(mutex_);
  return syncRequests_;
}

void FakeHomeserver::handleLogin(const RecordedRequest& request, ResponseWriter& writer) {
  std::optional<ScriptedAnswer> override;
  std::string token;
  std::string password;
  {
    std::lock_guard lock(mutex_);
    logins_.push_back(request);
    override = loginOverride_;
    if (!loginScript_.empty()) {
      override = std::move(loginScript_.front());
      loginScript_.pop_front();
    }
    token = tokenOf(tokenGeneration_);
    password = password_;
  }
  if (override) {
    writer.respond(*override);
    return;
  }
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) {
    writer.respond(400, matrixError("M_NOT_JSON", "Content not JSON."));
    return;
  }
  if (stringMember(body, "type") != "m.login.password" ||
      stringMember(body, "user") != account_.user || stringMember(body, "password") != password) {
    writer.respond(403, matrixError("M_FORBIDDEN", "Invalid password"));
    return;
  }
  // A login naming a device keeps it, as homeservers do.
  // A login naming no device gets a new one: "DEV", then "DEV2", ...
  std::string deviceId = stringMember(body, "device_id");
  {
    std::lock_guard lock(mutex_);
    if (deviceId.empty()) {
      ++devicesMade_;
      deviceId = devicesMade_ == 1 ? "DEV" : "DEV" + std::to_string(devicesMade_);
    }
    deviceOfToken_[token] = deviceId;
  }
  nlohmann::ordered_json answer{
      {"access_token", token}, {"user_id", botUserId()}, {"device_id", deviceId}};
  writer.respond(200, answer.dump());
}

void FakeHomeserver::handleSend(const RecordedRequest& request, std::string roomId,
                                std::string type, std::string txnId, ResponseWriter& writer) {
  std::optional<ScriptedAnswer> scripted;
  std::chrono::milliseconds delay{};
  {
    std::lock_guard lock(mutex_);
    ++sendAttempts_;
    if (!sendScript_.empty()) {
      scripted = std::move(sendScript_.front());
      sendScript_.pop_front();
    }
    delay = sendAnswerDelay_;
  }
  if (scripted) {
    writer.respond(*scripted);
    return;
  }
  std::string deviceId;
  if (std::optional<ScriptedAnswer> refusal = refusedToken(request, deviceId)) {
    writer.respond(*refusal);
    return;
  }
  auto content = nlohmann::json::parse(request.body, nullptr, false);
  if (!content.is_object()) {
    writer.respond(400, matrixError("M_NOT_JSON", "Content not JSON."));
    return;
  }
  bool hold = false;
  {
    std::lock_guard lock(mutex_);
    hold = holdMediaEvents_ && content.contains("url");
    if (hold) {
      ++heldMediaEvents_;
      changed_.notify_all();
    }
  }
  if (hold && writer.holdUntil([this] {
        std::lock_guard lock(mutex_);
        return !holdMediaEvents_;
      }) != HoldEnd::kReleased) {
    return;
  }

  std::string eventId;
  {
    std::lock_guard lock(mutex_);
    // Transaction IDs are scoped to the device, as Matrix servers keep them.
    for (const DeliveredEvent& event : events_) {
      if (event.txnId == txnId && event.deviceId == deviceId) eventId = event.eventId;
    }
    if (eventId.empty()) {
      eventId = "$" + std::to_string(events_.size() + 1);
      events_.push_back({txnId, std::move(roomId), stringMember(content, "body"),
                         stringMember(content, "msgtype"), eventId, request, deviceId,
                         stringMember(content, "url"), content.value("info", nlohmann::json()),
                         type});
      changed_.notify_all();
    }
    if (sendsBeforeExpiry_ > 0 && --sendsBeforeExpiry_ == 0) expireLocked(softLogoutScheduled_);
  }
  if (delay > std::chrono::milliseconds::zero() && !writer.waitFor(delay)) return;
  writer.respond(200, reflected(nlohmann::ordered_json{{"event_id", eventId}}, request));
}

void pointMatrixSettingsAt(const FakeHomeserver& homeserver) {
  matrixConfig = {"!wren:localhost", homeserver.account().user, homeserver.account().password,
                  homeserver.baseUrl()};
  matrixToken = {};
  matrixToken.AccessToken = homeserver.account().accessToken;
}

void clearMatrixSettings() {
  matrixConfig = {};
  matrixToken = {};
}
