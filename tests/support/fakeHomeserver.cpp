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
  nlohmann::ordered_json answer{{"user_id", "@" + account_.user + ":localhost"}};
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
    std::string filename;
    std::string_view query = request.query;
    for (size_t start = 0; start <= query.size();) {
      size_t end = std::min(query.find('&', start), query.size());
      std::string_view pair = query.substr(start, end - start);
      if (pair.starts_with("filename=")) filename = percentDecoded(pair.substr(9));
      start = end + 1;
    }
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
  if (path.starts_with("rooms/")) {
    std::vector<std::string_view> segments = pathSegments(path.substr(6));
    if (segments.size() >= 3 && segments[1] == "state" && segments[2] == "m.room.encryption" &&
        request.method == "GET") {
      // A plain room, as the relay's tests mostly need.
      writer.respond(404, matrixError("M_NOT_FOUND", "Event not found."));
      return;
    }
    bool sendable = segments.size() == 4 && segments[1] == "send" &&
                    (segments[2] == "m.room.message" || segments[2] == "m.room.encrypted");
    if (sendable && !segments[0].empty() && !segments[3].empty()) {
      if (request.method != "PUT") {
        writer.respond(405, matrixError("M_UNRECOGNIZED", "Unrecognized request"));
        return;
      }
      handleSend(request, percentDecoded(segments[0]), percentDecoded(segments[3]), writer);
      return;
    }
  }
  writer.respond(404, matrixError("M_UNRECOGNIZED", "Unrecognized request"));
}

void FakeHomeserver::handleSync(const RecordedRequest& request, ResponseWriter& writer) {
  std::string deviceId;
  if (std::optional<ScriptedAnswer> refusal = refusedToken(request, deviceId)) {
    writer.respond(*refusal);
    return;
  }
  int batch = 0;
  {
    std::lock_guard lock(mutex_);
    batch = ++syncs_;
  }
  // A long-poll with nothing new: held for the timeout the client asked for
  // (at most 30 s), answered at once when it is the first.
  std::chrono::milliseconds hold{};
  std::string_view query = request.query;
  if (batch > 1 && query.find("since=") != std::string_view::npos) {
    size_t at = query.find("timeout=");
    if (at != std::string_view::npos) {
      hold = std::chrono::milliseconds(
          std::min(std::atoll(std::string(query.substr(at + 8)).c_str()), 30000LL));
    }
  }
  if (hold > std::chrono::milliseconds::zero() && !writer.waitFor(hold)) return;
  writer.respond(200, nlohmann::json{{"next_batch", "s" + std::to_string(batch)}}.dump());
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
  nlohmann::ordered_json answer{{"access_token", token},
                                {"user_id", "@" + account_.user + ":localhost"},
                                {"device_id", deviceId}};
  writer.respond(200, answer.dump());
}

void FakeHomeserver::handleSend(const RecordedRequest& request, std::string roomId,
                                std::string txnId, ResponseWriter& writer) {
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
                         stringMember(content, "url"), content.value("info", nlohmann::json())});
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
