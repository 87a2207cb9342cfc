#include "fakeHomeserver.h"

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

namespace {

constexpr std::string_view kLoginPath = "/_matrix/client/r0/login";
constexpr std::string_view kRoomsPrefix = "/_matrix/client/r0/rooms/";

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

void FakeHomeserver::handle(const RecordedRequest& request, ResponseWriter& writer) {
  if (request.path == kLoginPath) {
    if (request.method != "POST") {
      writer.respond(405, matrixError("M_UNRECOGNIZED", "Unrecognized request"));
      return;
    }
    handleLogin(request, writer);
    return;
  }
  if (request.path.starts_with(kRoomsPrefix)) {
    std::vector<std::string_view> segments =
        pathSegments(std::string_view(request.path).substr(kRoomsPrefix.size()));
    if (segments.size() == 4 && segments[1] == "send" && segments[2] == "m.room.message" &&
        !segments[0].empty() && !segments[3].empty()) {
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
  std::string deviceId = stringMember(body, "device_id");
  nlohmann::ordered_json answer{{"access_token", token},
                                {"user_id", "@" + account_.user + ":localhost"},
                                {"device_id", deviceId.empty() ? "DEV" : deviceId}};
  writer.respond(200, answer.dump());
}

void FakeHomeserver::handleSend(const RecordedRequest& request, std::string roomId,
                                std::string txnId, ResponseWriter& writer) {
  std::optional<ScriptedAnswer> scripted;
  std::string liveToken;
  std::vector<std::string> deadTokens;
  bool softLogout = false;
  {
    std::lock_guard lock(mutex_);
    ++sendAttempts_;
    if (!sendScript_.empty()) {
      scripted = std::move(sendScript_.front());
      sendScript_.pop_front();
    }
    liveToken = tokenOf(tokenGeneration_);
    for (int generation = 0; generation < tokenGeneration_; ++generation) {
      deadTokens.push_back(tokenOf(generation));
    }
    softLogout = softLogout_;
  }
  if (scripted) {
    writer.respond(*scripted);
    return;
  }
  std::string authorization = request.header("Authorization");
  if (authorization.empty()) {
    writer.respond(401, matrixError("M_MISSING_TOKEN", "Missing access token."));
    return;
  }
  if (authorization != "Bearer " + liveToken) {
    for (const std::string& dead : deadTokens) {
      if (authorization != "Bearer " + dead) continue;
      nlohmann::ordered_json expired{{"errcode", "M_UNKNOWN_TOKEN"},
                                     {"error", "Access token has expired"},
                                     {"soft_logout", softLogout}};
      writer.respond(401, expired.dump());
      return;
    }
    writer.respond(401, matrixError("M_UNKNOWN_TOKEN", "Invalid access token passed."));
    return;
  }
  auto content = nlohmann::json::parse(request.body, nullptr, false);
  if (!content.is_object()) {
    writer.respond(400, matrixError("M_NOT_JSON", "Content not JSON."));
    return;
  }

  std::string eventId;
  {
    std::lock_guard lock(mutex_);
    for (const DeliveredEvent& event : events_) {
      if (event.txnId == txnId) eventId = event.eventId;
    }
    if (eventId.empty()) {
      eventId = "$" + std::to_string(events_.size() + 1);
      events_.push_back({txnId, std::move(roomId), stringMember(content, "body"),
                         stringMember(content, "msgtype"), eventId, request});
      changed_.notify_all();
    }
    if (sendsBeforeExpiry_ > 0 && --sendsBeforeExpiry_ == 0) expireLocked(softLogoutScheduled_);
  }
  writer.respond(200, nlohmann::ordered_json{{"event_id", eventId}}.dump());
}
