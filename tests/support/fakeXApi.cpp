#include "fakeXApi.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/unixTime.h"
#include "xStandinAnswers.h"

namespace {

using Json = nlohmann::ordered_json;

const char* kTokenPrefix = "7140dibdnow9c7btw";

}  // namespace

FakeXApi::FakeXApi(TwitterKeys keys, OAuth2App app)
    : keys_(std::move(keys)),
      tokens_(std::move(app), keys_),
      usersMeAnswer_(answerWith(200, Json{{"data",
                                           {{"id", kOwnerUserId},
                                            {"name", "Wren Owner"},
                                            {"username", kOwnerScreenName},
                                            {"created_at", "2012-01-02T10:00:00.000Z"},
                                            {"location", "Lisbon"}}}}
                                         .dump())),
      server_([this](const RecordedRequest& request, ResponseWriter& writer) {
        handle(request, writer);
      }) {
  std::lock_guard lock(mutex_);
  userIds_.emplace(kOwnerScreenName, kOwnerUserId);
  usernames_.emplace(kOwnerUserId, kOwnerScreenName);
}

std::string FakeXApi::userIdOf(std::string_view username) {
  std::lock_guard lock(mutex_);
  auto known = userIds_.find(username);
  if (known != userIds_.end()) return known->second;
  std::string id = std::to_string(2000 + userIds_.size());
  userIds_.emplace(username, id);
  usernames_.emplace(id, username);
  return id;
}

std::string FakeXApi::addMessage(std::string_view username, std::string_view text,
                                 std::string_view createdAt) {
  std::string senderId = userIdOf(username);
  std::lock_guard lock(mutex_);
  // IDs grow by more than one, as X's do, so that no test can count on them.
  nextEventId_ += 4097;
  std::string id = std::to_string(nextEventId_);
  events_.insert(events_.begin(),
                 {id, "MessageCreate", std::string(text), senderId, std::string(createdAt)});
  return id;
}

std::vector<std::string> FakeXApi::addMessages(std::string_view username, int count) {
  std::vector<std::string> ids;
  for (int i = 1; i <= count; ++i) ids.push_back(addMessage(username, std::to_string(i)));
  return ids;
}

std::vector<XDmEvent> FakeXApi::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void FakeXApi::setUsersMeAnswer(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  usersMeAnswer_ = std::move(answer);
}

void FakeXApi::queueDmEventsAnswers(std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(mutex_);
  for (ScriptedAnswer& answer : answers) dmEventsScript_.push_back(std::move(answer));
}

void FakeXApi::setPageLimit(size_t events) {
  std::lock_guard lock(mutex_);
  pageLimit_ = events;
}

void FakeXApi::setRateLimit(int remaining, std::int64_t resetAt) {
  std::lock_guard lock(mutex_);
  rateLimitRemaining_ = remaining;
  rateLimitReset_ = resetAt;
}

std::vector<TwitterRequest> FakeXApi::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<TwitterRequest> FakeXApi::dmEventsRequests() const {
  std::lock_guard lock(mutex_);
  std::vector<TwitterRequest> selected;
  for (const TwitterRequest& r : requests_) {
    if (r.request.path == kDmEventsPath) selected.push_back(r);
  }
  return selected;
}

bool FakeXApi::waitForDmEventsRequests(size_t count, std::chrono::milliseconds timeout) const {
  return waitForRequests(kDmEventsPath, count, timeout);
}

bool FakeXApi::waitForRequests(std::string_view path, size_t count,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const TwitterRequest& r : requests_) seen += r.request.path == path;
    return seen >= count;
  });
}

HttpHeaders FakeXApi::rateLimitHeaders() const {
  std::int64_t reset = rateLimitReset_ != 0 ? rateLimitReset_ : unixNow() + 900;
  return {{"Content-Type", "application/json; charset=utf-8"},
          {"x-rate-limit-limit", "15"},
          {"x-rate-limit-remaining", std::to_string(rateLimitRemaining_)},
          {"x-rate-limit-reset", std::to_string(reset)}};
}

void FakeXApi::refuseOAuth1() {
  std::lock_guard lock(mutex_);
  refuseOAuth1_ = true;
}

void FakeXApi::setBeforeAnswer(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard lock(mutex_);
  beforeAnswer_ = std::move(hook);
}

OAuthCheck FakeXApi::checkAuthorization(const RecordedRequest& request) const {
  bool refuseOAuth1;
  {
    std::lock_guard lock(mutex_);
    refuseOAuth1 = refuseOAuth1_;
  }
  return checkXAuthorization(request, tokens_, refuseOAuth1, server_.baseUrl(), keys_);
}

void FakeXApi::handle(const RecordedRequest& request, ResponseWriter& writer) {
  if (request.path == kTokenPath) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(tokenRequestRecord(request));
      changed_.notify_all();
    }
    writer.respond(tokens_.answer(request));
    return;
  }
  std::function<void(const RecordedRequest&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = beforeAnswer_;
  }
  if (hook) hook(request);
  TwitterRequest entry{request, checkAuthorization(request), request.header("User-Agent")};
  bool refuse = !entry.oauth.passed;
  std::optional<ScriptedAnswer> answer;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(entry));
    changed_.notify_all();
    if (!refuse && request.path == kUsersMePath) {
      answer = usersMeAnswer_;
    } else if (!refuse && request.path == kDmEventsPath && !dmEventsScript_.empty()) {
      answer = std::move(dmEventsScript_.front());
      dmEventsScript_.pop_front();
    }
  }
  if (refuse) {
    writer.respond(401, problem(401, "Unauthorized", "Unauthorized"));
  } else if (answer) {
    // A scripted answer may quote the request's OAuth header, as an error
    // answer that reflects what it was sent does.
    for (size_t at = answer->body.find(kReflectedAuthorization); at != std::string::npos;
         at = answer->body.find(kReflectedAuthorization)) {
      std::string quoted = nlohmann::json(request.header("Authorization")).dump();
      answer->body.replace(at, kReflectedAuthorization.size(), quoted.substr(1, quoted.size() - 2));
    }
    writer.respond(*answer);
  } else if (request.path == kDmEventsPath && request.method == "GET") {
    answerPage(request, writer);
  } else {
    writer.respond(404, problem(404, "Not Found Error", "no such endpoint"));
  }
}

void FakeXApi::answerPage(const RecordedRequest& request, ResponseWriter& writer) {
  OAuthPairs query = formPairs(request.query);
  std::string maxResultsText = queryValue(query, "max_results");
  int maxResults = maxResultsText.empty() ? 100 : std::atoi(maxResultsText.c_str());
  if (maxResults < 1 || maxResults > 100) {
    writer.respond(400, problem(400, "Invalid Request", "max_results must be 1 to 100"));
    return;
  }
  std::string token = queryValue(query, "pagination_token");
  if (!token.empty() && !token.starts_with(kTokenPrefix)) {
    writer.respond(400, problem(400, "Invalid Request", "pagination_token is invalid"));
    return;
  }
  // A token names the newest event of its page, so that events that arrive
  // between two pages do not shift the later ones.
  std::uint64_t startAt =
      token.empty() ? UINT64_MAX : decimalNumber(token.substr(strlen(kTokenPrefix)));
  bool onlyMessages = queryValue(query, "event_types") == "MessageCreate";

  Json data = Json::array();
  Json users = Json::array();
  std::string nextToken;
  HttpHeaders headers;
  {
    std::lock_guard lock(mutex_);
    headers = rateLimitHeaders();
    size_t limit = std::min(static_cast<size_t>(maxResults), pageLimit_);
    std::vector<std::string> included;
    for (const XDmEvent& event : events_) {
      if (decimalNumber(event.id) > startAt) continue;
      if (onlyMessages && event.eventType != "MessageCreate") continue;
      if (data.size() == limit) {
        nextToken = kTokenPrefix + event.id;
        break;
      }
      data.push_back({{"id", event.id},
                      {"event_type", event.eventType},
                      {"text", event.text},
                      {"sender_id", event.senderId},
                      {"created_at", event.createdAt},
                      {"dm_conversation_id", std::string(kOwnerUserId) + "-" + event.senderId}});
      if (std::find(included.begin(), included.end(), event.senderId) == included.end()) {
        included.push_back(event.senderId);
        std::string username = usernames_.at(event.senderId);
        users.push_back({{"id", event.senderId}, {"name", username}, {"username", username}});
      }
    }
  }
  Json meta{{"result_count", data.size()}};
  if (!nextToken.empty()) meta["next_token"] = nextToken;
  Json answer = Json::object();
  if (!data.empty()) {
    answer["data"] = std::move(data);
    answer["includes"] = Json{{"users", std::move(users)}};
  }
  answer["meta"] = std::move(meta);
  writer.respond(200, answer.dump(), headers);
}
