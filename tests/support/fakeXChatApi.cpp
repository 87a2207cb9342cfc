#include "fakeXChatApi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base64.h"
#include "xStandinAnswers.h"

namespace {

using Json = nlohmann::json;

constexpr std::string_view kMediaPath = "/2/chat/media/";

std::string iso8601OfMsec(const std::string& msec) {
  std::time_t seconds = static_cast<std::time_t>(decimalNumber(msec) / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(decimalNumber(msec) % 1000));
  return text;
}

std::string pathForm(std::string id) {
  std::replace(id.begin(), id.end(), ':', '-');
  return id;
}

// A page of `items` from the offset the token names ("<prefix><offset>").
template <typename Item>
std::vector<Item> pageOf(const std::vector<Item>& items, const std::string& token,
                         const std::string& prefix, size_t size, std::string& nextToken) {
  size_t offset =
      token.empty() ? 0 : static_cast<size_t>(decimalNumber(token.substr(prefix.size())));
  offset = std::min(offset, items.size());
  size_t end = std::min(items.size(), offset + size);
  if (end < items.size()) nextToken = prefix + std::to_string(end);
  return {items.begin() + static_cast<long>(offset), items.begin() + static_cast<long>(end)};
}

std::uint64_t idOf(const Json& event) { return decimalNumber(event.at("id").get<std::string>()); }

// The ID of the newest message among `events` (oldest first); the newest
// event's when none is a message.
std::uint64_t newestMessageId(const std::vector<const Json*>& events) {
  for (auto event = events.rbegin(); event != events.rend(); ++event) {
    if ((**event).value("kind", "") == "message") return idOf(**event);
  }
  return idOf(*events.back());
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

Json buildXChatWorld(const Json& script) {
  char pattern[] = "/tmp/xchatWorldXXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (!made) {
    ADD_FAILURE() << "no temporary directory for the world";
    return nullptr;
  }
  std::filesystem::path dir(made);
  std::ofstream(dir / "script.json") << script.dump();
  std::string command = "node '" WRENRELAY_SOURCE_DIR "/tests/support/xchat/buildWorld.mjs' < '" +
                        (dir / "script.json").string() + "' > '" + (dir / "world.json").string() +
                        "' 2> '" + (dir / "error.txt").string() + "'";
  int status = std::system(command.c_str());
  std::string world = fileText(dir / "world.json");
  std::string error = fileText(dir / "error.txt");
  std::filesystem::remove_all(dir);
  if (status != 0) {
    ADD_FAILURE() << "buildWorld.mjs failed: " << error;
    return nullptr;
  }
  return Json::parse(world);
}

FakeXChatApi::FakeXChatApi(Json world, int released, TwitterKeys keys, OAuth2App app)
    : keys_(std::move(keys)),
      tokens_(std::move(app), keys_),
      world_(std::move(world)),
      activity_(world_, keys_, tokens_),
      released_(released),
      server_([this](const RecordedRequest& request, ResponseWriter& writer) {
        handle(request, writer);
      }) {}

void FakeXChatApi::releaseThrough(int step) {
  std::lock_guard lock(mutex_);
  released_ = std::max(released_, step);
}

void FakeXChatApi::queueAnswers(std::string pathPrefix, std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(mutex_);
  scripts_.emplace_back(std::move(pathPrefix),
                        std::deque<ScriptedAnswer>(answers.begin(), answers.end()));
}

void FakeXChatApi::setEventsPageLimit(size_t events) {
  std::lock_guard lock(mutex_);
  eventsPageLimit_ = events;
}

void FakeXChatApi::setEventsPageOrder(PageOrder order) {
  std::lock_guard lock(mutex_);
  pageOrder_ = order;
}

void FakeXChatApi::listByAnyEventNamingNewestMessage() {
  std::lock_guard lock(mutex_);
  listByAnyEvent_ = true;
}

void FakeXChatApi::failConversationForGood(std::string pathId, int status) {
  std::lock_guard lock(mutex_);
  failingConversations_[std::move(pathId)] = status;
}

void FakeXChatApi::refuseOAuth1() {
  std::lock_guard lock(mutex_);
  refuseOAuth1_ = true;
}

OAuthCheck FakeXChatApi::checkAuthorization(const RecordedRequest& request) const {
  bool refuseOAuth1;
  {
    std::lock_guard lock(mutex_);
    refuseOAuth1 = refuseOAuth1_;
  }
  return checkXAuthorization(request, tokens_, refuseOAuth1, server_.baseUrl(), keys_);
}

std::vector<TwitterRequest> FakeXChatApi::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t FakeXChatApi::eventsRequestCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [](const auto& r) {
    return r.request.path.ends_with("/events");
  }));
}

bool FakeXChatApi::waitForEventsRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const TwitterRequest& r : requests_) seen += r.request.path.ends_with("/events");
    return seen >= count;
  });
}

std::vector<std::string> FakeXChatApi::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

std::string FakeXChatApi::serveAgain(int step, const std::string& listedId) {
  std::lock_guard lock(mutex_);
  const Json* source = nullptr;
  const Json* original = nullptr;
  for (const Json& conversation : world_["conversations"]) {
    for (const Json& event : conversation["events"]) {
      if (event["step"] == step) {
        source = &conversation;
        original = &event;
      }
    }
  }
  if (!original) {
    ADD_FAILURE() << "no event of step " << step;
    return {};
  }
  bool known = std::any_of(world_["conversations"].begin(), world_["conversations"].end(),
                           [&](const Json& c) { return c["id"] == listedId; }) ||
               std::any_of(extraConversations_.begin(), extraConversations_.end(),
                           [&](const Json& c) { return c["id"] == listedId; });
  if (!known) {
    extraConversations_.push_back({{"id", listedId},
                                   {"type", "direct"},
                                   {"events", Json::array()},
                                   {"key_events", Json::array()}});
  }
  Json copy = *original;
  copy["id"] = std::to_string(nextAgainId_++);
  servedAgain_[listedId].push_back(copy);
  for (const Json& keyEvent : (*source)["key_events"]) {
    servedAgainKeys_[listedId].push_back(keyEvent["encoded_event"]);
  }
  return copy["id"];
}

std::vector<const Json*> FakeXChatApi::visibleEvents(const Json& conversation) const {
  std::vector<const Json*> events;
  for (const Json& event : conversation["events"]) {
    if (event["step"].get<int>() <= released_) events.push_back(&event);
  }
  auto again = servedAgain_.find(conversation["id"]);
  if (again != servedAgain_.end()) {
    for (const Json& event : again->second) events.push_back(&event);
  }
  return events;  // oldest first
}

std::vector<const Json*> FakeXChatApi::allConversations() const {
  std::vector<const Json*> all;
  for (const Json& conversation : world_["conversations"]) all.push_back(&conversation);
  for (const Json& conversation : extraConversations_) all.push_back(&conversation);
  return all;
}

const Json* FakeXChatApi::conversationAt(std::string_view pathId) const {
  for (const Json* listed : allConversations()) {
    if (pathForm((*listed)["id"]) == pathId) return listed;
  }
  for (const Json& conversation : world_["conversations"]) {
    if (pathForm(conversation["id"]) == pathId ||
        pathForm(conversation.value("event_conversation_id", "")) == pathId) {
      return &conversation;
    }
  }
  return nullptr;
}

std::string FakeXChatApi::conversationsPage(const RecordedRequest& request) const {
  OAuthPairs query = formPairs(request.query);
  std::string maxResults = queryValue(query, "max_results");
  size_t size = maxResults.empty() ? 200 : static_cast<size_t>(decimalNumber(maxResults));
  // Listed once a message of a released step is there; most recently active first.
  std::vector<std::pair<std::uint64_t, const Json*>> active;  // by newest_event_id
  std::map<const Json*, std::uint64_t> placeOf;               // what the order follows
  for (const Json* conversation : allConversations()) {
    std::vector<const Json*> events = visibleEvents(*conversation);
    bool listed = std::any_of(events.begin(), events.end(),
                              [](const Json* event) { return (*event)["step"].get<int>() >= 0; });
    if (listed) active.emplace_back(newestMessageId(events), conversation);
    if (listed && !listByAnyEvent_) active.back().first = idOf(*events.back());
    if (listed) placeOf[conversation] = idOf(*events.back());
  }
  std::sort(active.begin(), active.end(),
            [&](const auto& a, const auto& b) { return placeOf[a.second] > placeOf[b.second]; });
  std::string nextToken;
  auto page = pageOf(active, queryValue(query, "pagination_token"), "c", size, nextToken);
  Json data = Json::array();
  for (const auto& [newest, conversation] : page) {
    data.push_back({{"id", (*conversation)["id"]},
                    {"type", (*conversation)["type"]},
                    {"newest_event_id", std::to_string(newest)}});
  }
  Json users = Json::array();
  users.push_back({{"id", world_["account"]["user_id"]},
                   {"username", world_["account"]["username"]},
                   {"name", "Wren Owner"}});
  for (const Json& person : world_["people"]) {
    if (!person.value("unlisted", false)) {
      users.push_back({{"id", person["user_id"]}, {"username", person["username"]}});
    }
  }
  for (const Json& user : users) billedUsers_.insert(user["id"].get<std::string>());
  Json meta{{"result_count", data.size()}, {"has_more", !nextToken.empty()}};
  if (!nextToken.empty()) meta["next_token"] = nextToken;
  return Json{{"data", data}, {"includes", {{"users", users}}}, {"meta", meta}}.dump();
}

std::string FakeXChatApi::eventsPage(const Json& conversation,
                                     const RecordedRequest& request) const {
  OAuthPairs query = formPairs(request.query);
  std::string maxResults = queryValue(query, "max_results");
  size_t size =
      std::min(eventsPageLimit_,
               maxResults.empty() ? size_t{10} : static_cast<size_t>(decimalNumber(maxResults)));
  std::vector<const Json*> events = visibleEvents(conversation);
  std::reverse(events.begin(), events.end());  // newest first
  std::string nextToken;
  auto page = pageOf(events, queryValue(query, "pagination_token"), "e", size, nextToken);
  if (pageOrder_ == PageOrder::kOldestFirst) std::reverse(page.begin(), page.end());
  if (pageOrder_ == PageOrder::kMixed && page.size() > 2)
    std::reverse(page.begin() + 1, page.end());
  Json data = Json::array();
  for (const Json* event : page) {
    Json item{{"id", (*event)["id"]},
              {"encoded_event", (*event)["encoded_event"]},
              {"sender_id", (*event)["sender_id"]},
              {"created_at", iso8601OfMsec((*event)["created_at_msec"])}};
    if ((*event).contains("conversation_key_version") &&
        (*event)["conversation_key_version"].is_string()) {
      item["conversation_key_version"] = (*event)["conversation_key_version"];
    }
    billedEvents_.insert((*event)["id"].get<std::string>());
    data.push_back(std::move(item));
  }
  Json keyEvents = Json::array();
  for (const Json& keyEvent : conversation["key_events"]) {
    if (keyEvent["after_step"].get<int>() <= released_)
      keyEvents.push_back(keyEvent["encoded_event"]);
  }
  auto againKeys = servedAgainKeys_.find(conversation["id"]);
  if (againKeys != servedAgainKeys_.end()) {
    for (const std::string& keyEvent : againKeys->second) keyEvents.push_back(keyEvent);
  }
  Json meta{{"result_count", data.size()},
            {"has_more", !nextToken.empty()},
            {"conversation_key_events", keyEvents}};
  if (!nextToken.empty()) meta["next_token"] = nextToken;
  return Json{{"data", data}, {"meta", meta}}.dump();
}

std::string FakeXChatApi::mediaFile(std::string_view conversationAndKey) const {
  size_t slash = conversationAndKey.find('/');
  if (slash == std::string_view::npos) return {};
  const Json* conversation = conversationAt(conversationAndKey.substr(0, slash));
  std::string_view key = conversationAndKey.substr(slash + 1);
  if (conversation == nullptr) return {};
  for (const Json* event : visibleEvents(*conversation)) {
    for (const Json& file : event->value("media", Json::array())) {
      if (file["media_hash_key"] == key) {
        std::optional<std::string> bytes = base64Decode(file["ciphertext"].get<std::string>());
        return bytes.value_or(std::string());
      }
    }
  }
  return {};
}

std::string FakeXChatApi::publicKeys(std::string_view userId) const {
  Json data = Json::array();
  if (world_["account"]["user_id"] == userId) {
    data.push_back(world_["account"]["public_key_record"]);
  }
  for (const Json& person : world_["people"]) {
    if (person["user_id"] != userId) continue;
    if (person.contains("public_key_records")) {
      for (const Json& record : person["public_key_records"]) {
        if (record.value("after_step", -1) > released_) continue;
        Json entry = record;
        entry.erase("after_step");
        data.push_back(std::move(entry));
      }
    } else {
      data.push_back(person["public_key_record"]);
    }
  }
  return Json{{"data", data}}.dump();
}

size_t FakeXChatApi::billedEvents() const {
  std::lock_guard lock(mutex_);
  return billedEvents_.size();
}

size_t FakeXChatApi::billedUsers() const {
  std::lock_guard lock(mutex_);
  return billedUsers_.size();
}

void FakeXChatApi::startBillingDay() {
  std::lock_guard lock(mutex_);
  billedEvents_.clear();
  billedUsers_.clear();
  activity_.startBillingDay();
}

void FakeXChatApi::handle(const RecordedRequest& request, ResponseWriter& writer) {
  if (FakeActivityApi::serves(request)) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(tokenRequestRecord(request));
      changed_.notify_all();
    }
    activity_.handle(request, writer, server_.baseUrl());
    return;
  }
  if (request.path == kTokenPath) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(tokenRequestRecord(request));
      changed_.notify_all();
    }
    writer.respond(tokens_.answer(request));
    return;
  }
  TwitterRequest entry{request, checkAuthorization(request), request.header("User-Agent")};
  bool refuse = !entry.oauth.passed;
  std::optional<ScriptedAnswer> scripted;
  std::string body;
  std::string media;
  int status = 404;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(entry));
    changed_.notify_all();
    for (auto& [prefix, answers] : scripts_) {
      if (!refuse && !answers.empty() && request.path.starts_with(prefix)) {
        scripted = std::move(answers.front());
        answers.pop_front();
        break;
      }
    }
    const std::string& path = request.path;
    const std::string users = "/2/users/";
    const std::string conversations = "/2/chat/conversations";
    if (refuse || scripted) {
    } else if (path == "/2/users/me" && request.method == "GET") {
      status = 200;
      body = Json{{"data",
                   {{"id", world_["account"]["user_id"]},
                    {"name", "Wren Owner"},
                    {"username", world_["account"]["username"]},
                    {"created_at", "2012-01-02T10:00:00.000Z"},
                    {"location", "Lisbon"}}}}
                 .dump();
    } else if (path.starts_with(users) && request.method == "GET" &&
               path.find('/', users.size()) == std::string::npos) {
      std::string userId = path.substr(users.size());
      for (const Json& person : world_["people"]) {
        if (person["user_id"] == userId) {
          status = 200;
          body = Json{{"data", {{"id", userId}, {"username", person["username"]}}}}.dump();
        }
      }
    } else if (path.starts_with(users) && path.ends_with("/public_keys")) {
      std::string userId = path.substr(users.size(), path.size() - users.size() - 12);
      status = 200;
      if (request.method == "POST") {
        registrations_.push_back(request.body);
        body = Json{{"data", {{"public_key_version", "1797881566999"}}}}.dump();
      } else {
        body = publicKeys(userId);
      }
    } else if (path == conversations && request.method == "GET") {
      status = 200;
      body = conversationsPage(request);
    } else if (path.starts_with(kMediaPath) && request.method == "GET") {
      media = mediaFile(path.substr(kMediaPath.size()));
      if (!media.empty()) status = 200;
    } else if (path.starts_with(conversations + "/") && path.ends_with("/events")) {
      std::string id =
          path.substr(conversations.size() + 1, path.size() - conversations.size() - 8);
      if (auto failing = failingConversations_.find(id); failing != failingConversations_.end()) {
        scripted = answerWith(failing->second,
                              problem(failing->second, "Server Error", "failing for good"));
      } else if (const Json* conversation = conversationAt(id)) {
        status = 200;
        body = eventsPage(*conversation, request);
      }
    }
  }
  if (refuse) {
    writer.respond(401, problem(401, "Unauthorized", "Unauthorized"));
  } else if (scripted) {
    writer.respond(*scripted);
  } else if (status == 200 && !media.empty()) {
    writer.respond(200, media, {{"Content-Type", "application/octet-stream"}});
  } else if (status == 200) {
    writer.respond(200, body);
  } else {
    writer.respond(404, problem(404, "Not Found Error", "no such endpoint"));
  }
}
