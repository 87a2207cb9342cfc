#include "fakeTwitter.h"

#include <atomic>
#include <functional>
#include <optional>

namespace {

constexpr std::string_view kOwnerCreatedAt = "Mon Jan 02 10:00:00 +0000 2012";

std::uint64_t nextMessageId() {
  static std::atomic<std::uint64_t> next{1180000000000000001};
  return next++;
}

std::uint64_t userId(std::string_view screenName) {
  return 100000000 + std::hash<std::string_view>{}(screenName) % 900000000;
}

nlohmann::ordered_json noEntities() {
  return {{"hashtags", nlohmann::ordered_json::array()},
          {"symbols", nlohmann::ordered_json::array()},
          {"urls", nlohmann::ordered_json::array()},
          {"user_mentions", nlohmann::ordered_json::array()}};
}

std::string twitterError(int code, std::string_view message) {
  return nlohmann::ordered_json{{"errors", {{{"code", code}, {"message", message}}}}}.dump();
}

std::string refusalBody(int status) {
  switch (status) {
    case 401:
      return twitterError(32, "Could not authenticate you.");
    case 420:
      return twitterError(420, "Enhance Your Calm");
    case 429:
      return twitterError(88, "Rate limit exceeded");
    case 503:
      return twitterError(130, "Over capacity");
    default:
      return twitterError(131, "Internal error");
  }
}

const HttpHeaders kClosingJson{{"Content-Type", "application/json"}, {"Connection", "close"}};

}  // namespace

StreamStep writeRecord(std::string record) {
  return {StreamStep::Kind::kRecord, std::move(record), {}};
}
StreamStep writeBytes(std::string bytes) {
  return {StreamStep::Kind::kBodyBytes, std::move(bytes), {}};
}
StreamStep writeWire(std::string bytes) {
  return {StreamStep::Kind::kWireBytes, std::move(bytes), {}};
}
StreamStep pauseFor(std::chrono::milliseconds duration) {
  return {StreamStep::Kind::kPause, {}, duration};
}
StreamStep holdStream() { return {StreamStep::Kind::kHold, {}, {}}; }
StreamStep dropStream() { return {StreamStep::Kind::kDrop, {}, {}}; }
StreamStep endStream() { return {StreamStep::Kind::kEnd, {}, {}}; }

StreamAttempt refusedAttempt(int status, std::string body) {
  return {status, body.empty() ? refusalBody(status) : std::move(body), {}};
}
StreamAttempt unansweredAttempt() { return {0, {}, {}}; }
StreamAttempt streamingAttempt(std::vector<StreamStep> steps) {
  return {200, {}, std::move(steps)};
}

nlohmann::ordered_json userObject(std::string_view screenName) {
  bool owner = screenName == kOwnerScreenName;
  std::uint64_t id = userId(screenName);
  return {{"id", id},
          {"id_str", std::to_string(id)},
          {"name", owner ? std::string("Wren Owner") : std::string(screenName)},
          {"screen_name", screenName},
          {"location", owner ? "Lisbon" : ""},
          {"description", ""},
          {"url", nullptr},
          {"protected", false},
          {"followers_count", 42},
          {"friends_count", 17},
          {"listed_count", 1},
          {"created_at", kOwnerCreatedAt},
          {"favourites_count", 7},
          {"utc_offset", nullptr},
          {"time_zone", nullptr},
          {"geo_enabled", false},
          {"verified", false},
          {"statuses_count", 321},
          {"lang", nullptr},
          {"profile_image_url_https",
           "https://pbs.twimg.com/profile_images/" + std::to_string(id) + "/avatar_normal.png"},
          {"default_profile", true}};
}

std::string defaultAccountJson() {
  nlohmann::ordered_json account = userObject(kOwnerScreenName);
  account["email"] = "owner@example.org";
  return account.dump();
}

std::string dmRecord(std::string_view sender, std::string_view text, std::string_view createdAt,
                     std::string_view recipient) {
  std::uint64_t id = nextMessageId();
  nlohmann::ordered_json message{{"id", id},
                                 {"id_str", std::to_string(id)},
                                 {"text", text},
                                 {"sender_id", userId(sender)},
                                 {"sender_id_str", std::to_string(userId(sender))},
                                 {"sender_screen_name", sender},
                                 {"recipient_id", userId(recipient)},
                                 {"recipient_id_str", std::to_string(userId(recipient))},
                                 {"recipient_screen_name", recipient},
                                 {"created_at", createdAt},
                                 {"sender", userObject(sender)},
                                 {"recipient", userObject(recipient)},
                                 {"entities", noEntities()}};
  return nlohmann::ordered_json{{"direct_message", std::move(message)}}.dump();
}

std::string tweetRecord(std::string_view screenName, std::string_view text,
                        std::string_view createdAt, int retweetCount) {
  std::uint64_t id = nextMessageId();
  return nlohmann::ordered_json{
      {"created_at", createdAt},
      {"id", id},
      {"id_str", std::to_string(id)},
      {"text", text},
      {"source", "<a href=\"https://example.org\" rel=\"nofollow\">wren web</a>"},
      {"truncated", false},
      {"in_reply_to_status_id", nullptr},
      {"in_reply_to_user_id", nullptr},
      {"in_reply_to_screen_name", nullptr},
      {"user", userObject(screenName)},
      {"geo", nullptr},
      {"coordinates", nullptr},
      {"place", nullptr},
      {"retweet_count", retweetCount},
      {"favorite_count", 0},
      {"entities", noEntities()},
      {"favorited", false},
      {"retweeted", false},
      {"lang", "en"}}
      .dump();
}

std::string eventRecord(std::string_view event, std::string_view source, std::string_view target) {
  return nlohmann::ordered_json{{"event", event},
                                {"source", userObject(source)},
                                {"target", userObject(target)},
                                {"created_at", kOwnerCreatedAt}}
      .dump();
}

std::string deleteRecord(std::uint64_t statusId, std::string_view screenName) {
  std::uint64_t owner = userId(screenName);
  nlohmann::ordered_json status{{"id", statusId},
                                {"id_str", std::to_string(statusId)},
                                {"user_id", owner},
                                {"user_id_str", std::to_string(owner)}};
  return nlohmann::ordered_json{{"delete", {{"status", std::move(status)}}}}.dump();
}

std::string friendsRecord(const std::vector<std::uint64_t>& ids) {
  return nlohmann::ordered_json{{"friends", ids}}.dump();
}

FakeTwitter::FakeTwitter(TwitterKeys keys)
    : keys_(std::move(keys)),
      accountAnswer_(answerWith(200, defaultAccountJson())),
      apiServer_([this](const RecordedRequest& request, ResponseWriter& writer) {
        handleApi(request, writer);
      }),
      streamServer_([this](const RecordedRequest& request, ResponseWriter& writer) {
        handleStream(request, writer);
      }) {}

void FakeTwitter::setAccountAnswer(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  accountAnswer_ = std::move(answer);
}

void FakeTwitter::queueStreamAttempts(std::vector<StreamAttempt> attempts) {
  std::lock_guard lock(mutex_);
  for (StreamAttempt& attempt : attempts) script_.push_back(std::move(attempt));
}

void FakeTwitter::setAfterScript(AfterScript after) {
  std::lock_guard lock(mutex_);
  after_ = after;
}

void FakeTwitter::setRejectBadSignatures(bool reject) {
  std::lock_guard lock(mutex_);
  rejectBadSignatures_ = reject;
}

void FakeTwitter::releaseHeldStreams() {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  streamServer_.wakeHeldConnections();
}

std::vector<TwitterRequest> FakeTwitter::apiRequests() const {
  std::lock_guard lock(mutex_);
  return apiRequests_;
}

std::vector<TwitterRequest> FakeTwitter::streamRequests() const {
  std::lock_guard lock(mutex_);
  return streamRequests_;
}

std::vector<std::chrono::steady_clock::time_point> FakeTwitter::streamAttemptTimes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::chrono::steady_clock::time_point> times;
  for (const TwitterRequest& attempt : streamRequests_) times.push_back(attempt.request.receivedAt);
  return times;
}

bool FakeTwitter::waitForApiRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return apiRequests_.size() >= count; });
}

bool FakeTwitter::waitForStreamAttempts(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return streamRequests_.size() >= count; });
}

TwitterRequest FakeTwitter::checked(const RecordedRequest& request,
                                    const FakeHttpServer& server) const {
  return {request, checkOAuth(request, server.baseUrl(), keys_), request.header("User-Agent")};
}

void FakeTwitter::handleApi(const RecordedRequest& request, ResponseWriter& writer) {
  TwitterRequest entry = checked(request, apiServer_);
  bool refuse;
  ScriptedAnswer answer;
  {
    std::lock_guard lock(mutex_);
    refuse = !entry.oauth.passed && rejectBadSignatures_;
    answer = accountAnswer_;
    apiRequests_.push_back(std::move(entry));
    changed_.notify_all();
  }
  if (request.path != kAccountPath) {
    writer.respond(404, twitterError(34, "Sorry, that page does not exist."));
  } else if (refuse) {
    writer.respond(401, refusalBody(401));
  } else {
    writer.respond(answer);
  }
}

void FakeTwitter::handleStream(const RecordedRequest& request, ResponseWriter& writer) {
  TwitterRequest entry = checked(request, streamServer_);
  std::optional<StreamAttempt> attempt;
  {
    std::lock_guard lock(mutex_);
    bool refuse = !entry.oauth.passed && rejectBadSignatures_;
    streamRequests_.push_back(std::move(entry));
    changed_.notify_all();
    // A refused or misdirected attempt leaves the script where it is.
    if (refuse) {
      attempt = refusedAttempt(401);
    } else if (request.path != kUserStreamPath) {
      attempt = refusedAttempt(404, twitterError(34, "Sorry, that page does not exist."));
    } else if (!script_.empty()) {
      attempt = std::move(script_.front());
      script_.pop_front();
    } else if (after_ == AfterScript::kHoldOpen) {
      attempt = streamingAttempt({});
    } else {
      attempt = refusedAttempt(401);
    }
  }
  play(*attempt, writer);
}

bool FakeTwitter::hold(ResponseWriter& writer) {
  std::uint64_t heldAt;
  {
    std::lock_guard lock(mutex_);
    heldAt = releases_;
    ++held_;
    changed_.notify_all();
  }
  bool released = writer.holdUntil([&] {
    std::lock_guard lock(mutex_);
    return releases_ > heldAt;
  }) == HoldEnd::kReleased;
  std::lock_guard lock(mutex_);
  --held_;
  return released;
}

bool FakeTwitter::waitForHeldStreams(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

void FakeTwitter::play(const StreamAttempt& attempt, ResponseWriter& writer) {
  if (attempt.status == 0) {
    writer.holdUntil();
    writer.dropConnection();
    return;
  }
  if (attempt.status != 200) {
    writer.respond(attempt.status, attempt.body, kClosingJson);
    writer.dropConnection();
    return;
  }
  if (!writer.startChunked(200)) return;
  for (const StreamStep& step : attempt.steps) {
    switch (step.kind) {
      case StreamStep::Kind::kRecord:
        if (!writer.writeChunk(step.bytes + "\r\n")) return;
        break;
      case StreamStep::Kind::kBodyBytes:
        if (!writer.writeChunk(step.bytes)) return;
        break;
      case StreamStep::Kind::kWireBytes:
        if (!writer.writeRaw(step.bytes)) return;
        break;
      case StreamStep::Kind::kPause:
        if (!writer.waitFor(step.pause)) return;
        break;
      case StreamStep::Kind::kHold:
        if (!hold(writer)) return;
        break;
      case StreamStep::Kind::kDrop:
        writer.dropConnection();
        return;
      case StreamStep::Kind::kEnd:
        writer.endChunked();
        return;
    }
  }
  if (hold(writer)) writer.endChunked();
}
