/*
 * Answers the app-token, subscription and stream requests a test's client makes, and lets the test
 * steer and inspect those answers. A grant stores the live app token that later requests are
 * checked against; deliverStep and deliverRecord append to log_, and each open stream walks that
 * log with its own index. Log entries are appended and not removed, which keeps those indexes
 * valid. The mutable state sits behind mutex_, and changed_ wakes streams and waiting tests. A
 * client needs a token from tokenAnswer before stream will accept it.
 */
#include "fakeActivityApi.h"

#include <algorithm>

#include "platform/base64.h"
#include "xStandinAnswers.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kSubscriptionsPath = "/2/activity/subscriptions";
const std::string kStreamPath = "/2/activity/stream";

// RFC 6749 appendix B, written apart from the relay's encoder.
std::string formEncode(std::string_view text) {
  std::string encoded = oauthEncode(text);
  // Form encoding writes a space as a plus, so "a b" goes from "a%20b" to "a+b". The loop ends
  // because each replacement removes one match and a plus cannot form a new one.
  for (size_t at; (at = encoded.find("%20")) != std::string::npos;) encoded.replace(at, 3, "+");
  return encoded;
}

std::string clientForbidden() {
  return Json{{"client_id", "made-up-app-id"},
              {"detail",
               "When authenticating requests to the Twitter API v2 endpoints, you must "
               "use keys and tokens from a Twitter developer App that is attached to a "
               "Project."},
              {"registration_url", "https://developer.twitter.com/en/docs/projects/overview"},
              {"title", "Client Forbidden"},
              {"required_enrollment", "Appropriate Level of API Access"},
              {"reason", "client-not-enrolled"},
              {"type", "https://api.twitter.com/2/problems/client-forbidden"}}
      .dump();
}

// Builds a stable UUID-shaped ID from a number, so delivering the same event again yields the same
// ID. Serial 255 ends in "0000000000ff".
std::string uuidOf(std::uint64_t serial) {
  // The low 48 bits of the sequence ID: distinct within a world.
  char text[48];
  // The mask keeps the last group at exactly 12 hex digits. Without it a larger serial would print
  // up to 16 digits and break the UUID shape.
  std::snprintf(text, sizeof text, "6f1c2a4e-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(serial & 0xffffffffffffULL));
  return text;
}

}  // namespace

FakeActivityApi::FakeActivityApi(const Json& world, const TwitterKeys& keys,
                                 const FakeTokenEndpoint& userTokens)
    : world_(world), keys_(keys), userTokens_(userTokens) {}

// Claims the whole activity prefix, not just the known endpoints, so an unsupported path there
// still reaches handle and gets its 404 from subscriptionsAnswer.
bool FakeActivityApi::serves(const RecordedRequest& request) {
  return request.path == kAppTokenPath || request.path.starts_with("/2/activity/");
}

// Only a GET of the stream path becomes a stream. Another method on that path falls through to
// subscriptionsAnswer, which checks authorization and then answers 404.
void FakeActivityApi::handle(const RecordedRequest& request, ResponseWriter& writer,
                             const std::string& origin) {
  if (request.path == kAppTokenPath) {
    writer.respond(tokenAnswer(request));
  } else if (request.path == kStreamPath && request.method == "GET") {
    stream(request, writer);
  } else {
    writer.respond(subscriptionsAnswer(request, origin));
  }
}

// Records the fault and builds the refusal in one step. The caller must already hold mutex_, since
// this writes faults_ and the mutex cannot be locked twice by one thread.
ScriptedAnswer FakeActivityApi::refused(int status, std::string fault) {
  faults_.push_back(std::move(fault));
  return answerWith(status, problem(status, "Unauthorized", "Unauthorized"));
}

// Checks the credentials before the grant type, so a request wrong in both ways gets the 403 and
// one fault. Success makes the new token the live one.
ScriptedAnswer FakeActivityApi::tokenAnswer(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  std::string authorization = request.header("Authorization");
  std::optional<std::string> pair =
      authorization.starts_with("Basic ") ? base64Decode(authorization.substr(6)) : std::nullopt;
  // Key and secret are form-encoded separately before being joined, so a colon inside either
  // cannot be mistaken for the separator. A header that is not Basic leaves pair empty and is
  // refused here too.
  if (!pair || *pair != formEncode(keys_.consumerKey) + ":" + formEncode(keys_.consumerSecret)) {
    // X's answer to credentials it does not know.
    faults_.push_back("oauth2/token: the Basic credentials are not the consumer key and secret");
    return answerWith(403, Json{{"errors",
                                 {{{"code", 99},
                                   {"message", "Unable to verify your credentials"},
                                   {"label", "authenticity_token_error"}}}}}
                               .dump());
  }
  if (request.method != "POST" ||
      queryValue(formPairs(request.body), "grant_type") != "client_credentials") {
    faults_.push_back("oauth2/token: not a client_credentials grant");
    return answerWith(400, Json{{"error", "invalid_request"}}.dump());
  }
  // Tokens are numbered by grant, the first ending in "-1" and the second in "-2". Each grant
  // replaces the live token, so the earlier one stops being accepted while issued_ still remembers
  // it.
  liveAppToken_ = "made-up-app-token-" + std::to_string(issued_.size() + 1);
  issued_.push_back(liveAppToken_);
  changed_.notify_all();
  return answerWith(200, Json{{"token_type", "bearer"}, {"access_token", liveAppToken_}}.dump());
}

// Reads liveAppToken_, so callers hold mutex_. The empty check keeps a bare "Bearer " header from
// matching before the first grant.
bool FakeActivityApi::isAppToken(const RecordedRequest& request) const {
  return !liveAppToken_.empty() && request.header("Authorization") == "Bearer " + liveAppToken_;
}

// Accepts either an OAuth 2 user token or an OAuth 1.0a signature made with the account's keys. A
// Bearer header is judged by the token endpoint alone and does not fall back to the signature
// check. It touches none of the state behind mutex_ and is called without it.
bool FakeActivityApi::isUserContext(const RecordedRequest& request,
                                    const std::string& origin) const {
  std::string authorization = request.header("Authorization");
  // The stand-in token endpoint grants dm.read with every user token.
  if (authorization.starts_with("Bearer "))
    return userTokens_.acceptsAccessToken(authorization.substr(7));
  return checkOAuth(request, origin, keys_).passed;
}

// Serves list, create and delete under one lock, so each request sees and changes the list as a
// unit. Listing and deleting take either kind of authorization; creating needs the user context.
ScriptedAnswer FakeActivityApi::subscriptionsAnswer(const RecordedRequest& request,
                                                    const std::string& origin) {
  bool user = isUserContext(request, origin);
  std::lock_guard lock(mutex_);
  // Comes before the authorization check, so with the refusal switched on even a request with a
  // bad token gets this 403 and leaves no fault.
  if (refuse403_) return answerWith(403, clientForbidden());
  if (!user && !isAppToken(request)) {
    return refused(401, request.method + " " + request.path +
                            ": neither the app token nor the "
                            "account's user context");
  }
  const std::string& path = request.path;
  std::string account = world_["account"]["user_id"];
  Json meta;
  if (path == kSubscriptionsPath && request.method == "GET") {
    OAuthPairs query = formPairs(request.query);
    std::string token = queryValue(query, "pagination_token");
    // The page token is "s" followed by the index of the next item, so "s100" resumes at 100.
    size_t offset = token.empty() ? 0 : static_cast<size_t>(decimalNumber(token.substr(1)));
    // Clamping the offset makes a token beyond the end return an empty last page. Such a token can
    // arise when subscriptions are deleted between two pages.
    offset = std::min(offset, subscriptions_.size());
    size_t end = std::min(subscriptions_.size(), offset + pageSize_);
    Json data = Json::array();
    for (size_t at = offset; at < end; ++at) data.push_back(subscriptions_[at]);
    meta = {{"total_subscriptions", subscriptions_.size()}};
    // Present only while items remain. With 250 subscriptions and pages of 100 the tokens are
    // "s100" and "s200", and the third page has none.
    if (end < subscriptions_.size()) meta["next_token"] = "s" + std::to_string(end);
    return answerWith(200, Json{{"data", data}, {"meta", meta}}.dump());
  }
  if (path == kSubscriptionsPath && request.method == "POST") {
    // The request may have passed the earlier check with the app token, which is enough to list
    // but not to create, hence a 400 here and not a 401.
    if (!user) {
      faults_.push_back("create: not with the account's user context");
      return answerWith(400, problem(400, "Invalid Request",
                                     "OauthAccessTokenRequired: OAuth user access token is "
                                     "required for this event type"));
    }
    // Parsing without exceptions turns a malformed body into a value that is not an object. The
    // three fields then stay empty and the event type check below answers 400.
    Json body = Json::parse(request.body, nullptr, false);
    std::string eventType = body.is_object() ? body.value("event_type", "") : "";
    std::string userId = body.is_object() && body.contains("filter") && body["filter"].is_object()
                             ? body["filter"].value("user_id", "")
                             : "";
    std::string tag = body.is_object() ? body.value("tag", "") : "";
    if (eventType != "chat.received" || userId != account) {
      faults_.push_back("create: not chat.received for the authorizing account");
      return answerWith(400, problem(400, "Invalid Request", "the filter's user is not yours"));
    }
    // Tag, event type and user together identify a subscription, so the same filter under another
    // tag is allowed. A missing tag compares as an empty one.
    for (const Json& existing : subscriptions_) {
      if (existing["event_type"] == eventType && existing["filter"]["user_id"] == userId &&
          existing.value("tag", "") == tag) {
        faults_.push_back("create: a second subscription for the same tag and filter");
        return answerWith(409, problem(409, "Conflict", "DuplicateSubscription"));
      }
    }
    Json created{{"subscription_id", std::to_string(nextSubscription_++)},
                 {"event_type", eventType},
                 {"filter", {{"user_id", userId}}},
                 {"created_at", "2026-11-21T10:00:00.000Z"},
                 {"updated_at", "2026-11-21T10:00:00.000Z"},
                 {"tag", tag}};
    subscriptions_.push_back(created);
    ++created_;
    return answerWith(200, Json{{"data", created}}.dump());
  }
  // The ID is whatever follows the slash. An unknown ID gets a 404 without a fault, so deleting
  // the same subscription twice succeeds once and then fails.
  if (path.starts_with(kSubscriptionsPath + "/") && request.method == "DELETE") {
    std::string id = path.substr(kSubscriptionsPath.size() + 1);
    auto found = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                              [&](const Json& s) { return s["subscription_id"] == id; });
    if (found == subscriptions_.end())
      return answerWith(404, problem(404, "Not Found Error", "no such subscription"));
    subscriptions_.erase(found);
    meta = {{"total_subscriptions", subscriptions_.size()}};
    return answerWith(200, Json{{"data", {{"deleted", true}}}, {"meta", meta}}.dump());
  }
  return answerWith(404, problem(404, "Not Found Error", "no such endpoint"));
}

// Runs for the life of one connection. It first admits or refuses under the lock, then alternates
// between copying due log entries under the lock and writing them without it, so a slow client
// cannot block the test or other streams.
void FakeActivityApi::stream(const RecordedRequest& request, ResponseWriter& writer) {
  size_t sent = 0;
  std::uint64_t drops;
  {
    std::unique_lock lock(mutex_);
    // Held connections wait before any check, so the refusal flag, the token and the backfill are
    // judged as they stand on release. held_ counts those waiting now, and the wait gives up the
    // lock so the test can go on.
    if (holdNew_) {
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !holdNew_; });
      --held_;
    }
    if (refuse403_) {
      writer.respond(403, clientForbidden());
      return;
    }
    if (!isAppToken(request)) {
      // A token it issued and has since expired is X's to refuse, not a fault.
      std::string authorization = request.header("Authorization");
      bool issued = std::any_of(issued_.begin(), issued_.end(), [&](const std::string& token) {
        return authorization == "Bearer " + token;
      });
      ScriptedAnswer answer = issued ? answerWith(401, problem(401, "Unauthorized", "Unauthorized"))
                                     : refused(401, "stream: not an app token it issued");
      writer.respond(answer);
      return;
    }
    std::string backfill = queryValue(formPairs(request.query), "backfill_minutes");
    backfill_.push_back(backfill);
    // The backfill replays what the log holds of the last minutes asked for.
    std::chrono::seconds from = clock_ - std::chrono::minutes(decimalNumber(backfill));
    // Without a backfill the stream starts at the end of the log and sends only what arrives
    // later.
    sent = log_.size();
    if (!backfill.empty()) {
      // Finds the first entry inside the window and replays from there on. With the clock at 600 s
      // and a backfill of 5 minutes, entries logged at 300 s or later are sent. This relies on the
      // log being in time order, so the clock must only move forward.
      sent = static_cast<size_t>(
          std::find_if(log_.begin(), log_.end(), [&](const Logged& l) { return l.at >= from; }) -
          log_.begin());
    }
    // Remembering the counter, not a flag, means a drop ends the streams that were open at the
    // time while a reconnect made afterwards carries on.
    drops = drops_;
    ++connects_;
    ++open_;
    changed_.notify_all();
  }
  auto lastWrite = std::chrono::steady_clock::now();
  bool alive = writer.startChunked(200);
  while (alive) {
    std::vector<std::string> chunks;
    size_t firstSent = sent;
    {
      std::lock_guard lock(mutex_);
      if (drops_ != drops) break;
      // While silent, sent does not move, so deliveries logged meanwhile are not lost and go out
      // once the silence ends.
      if (!silent_) {
        for (; sent < log_.size(); ++sent) {
          chunks.push_back(log_[sent].record + "\r\n");
          billed_.insert(log_[sent].uuid);
        }
        // A keep-alive goes out only when there is nothing to deliver and the interval has passed
        // since the last write. That also keeps the chunk list free of a mix of records and
        // keep-alives, which the write times below depend on.
        if (chunks.empty() && std::chrono::steady_clock::now() - lastWrite >= keepAlive_)
          chunks.push_back("\r\n");
      }
    }
    std::vector<std::chrono::steady_clock::time_point> writes;
    for (const std::string& chunk : chunks) {
      writes.push_back(std::chrono::steady_clock::now());
      alive = alive && writer.writeChunk(chunk);
    }
    if (!chunks.empty()) lastWrite = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    // Chunk number n belongs to log entry firstSent + n. An entry keeps its earliest time, so a
    // replay or a second stream does not overwrite it. A keep-alive leaves sent equal to firstSent
    // and the loop does nothing.
    for (size_t at = firstSent; at < sent; ++at) {
      if (log_[at].firstWritten == std::chrono::steady_clock::time_point{})
        log_[at].firstWritten = writes[at - firstSent];
    }
    // A new delivery or a drop wakes it at once; the short tick is for the
    // keep-alives and for noticing a closed connection.
    changed_.wait_for(lock, 5ms,
                      [&] { return (!silent_ && log_.size() > sent) || drops_ != drops; });
    lock.unlock();
    alive = alive && writer.waitFor(0ms);
  }
  // Reached however the loop ended, including when the first write failed, so the count of open
  // streams stays balanced. The connection is dropped before the count falls, so a test that sees
  // the lower count knows the closing was already requested.
  writer.dropConnection();
  std::lock_guard lock(mutex_);
  --open_;
  changed_.notify_all();
}

// Reads only the constant world_ and its arguments, so it needs no lock. The event must carry the
// fields read with brackets, because a const lookup of a missing key is invalid in this JSON
// library.
Json FakeActivityApi::deliveryOf(const Json& conversation, const Json& event) const {
  Json payload{{"conversation_token", event.value("conversation_token", "made-up-token")},
               {"id", event["message_id"]},
               {"created_at_msec", event["created_at_msec"]},
               {"sender_id", event["sender_id"]},
               {"conversation_id", conversation["event_conversation_id"]},
               {"conversation_key_version", event["conversation_key_version"]},
               {"encoded_event", event["encoded_event"]}};
  // Attaches the key event whose version the message was encrypted under. An event without a
  // string version gets no key event, and if several match the last one is used.
  for (const Json& key : conversation["key_events"]) {
    if (event["conversation_key_version"].is_string() &&
        key["version"] == event["conversation_key_version"]) {
      payload["conversation_key_change_event"] = key["encoded_event"];
    }
  }
  if (event.contains("message_event_signature") && event["message_event_signature"].is_object())
    payload["message_event_signature"] = event["message_event_signature"];
  return Json{{"data",
               {{"event_uuid", uuidOf(decimalNumber(event["id"].get<std::string>()))},
                {"filter", {{"user_id", world_["account"]["user_id"]}}},
                {"event_type", "chat.received"},
                {"tag", "wrenrelay"},
                {"payload", payload}}}};
}

void FakeActivityApi::deliverStep(int step) {
  for (const Json& conversation : world_["conversations"]) {
    for (const Json& event : conversation["events"]) {
      // Key changes are not sent by themselves; they travel inside the messages that use them, as
      // deliveryOf attaches them.
      if (event["step"].get<int>() != step || event["kind"] == "key_change" ||
          event["sender_id"] == world_["account"]["user_id"]) {
        continue;
      }
      deliverRecord(deliveryOf(conversation, event).dump());
    }
  }
}

void FakeActivityApi::deliverRecord(std::string record) {
  // The record is parsed only to find its event_uuid for billing. Text that is not valid JSON is
  // still logged and sent unchanged, which lets a test send broken deliveries.
  Json parsed = Json::parse(record, nullptr, false);
  std::string uuid;
  if (parsed.is_object() && parsed.contains("data") && parsed["data"].is_object())
    uuid = parsed["data"].value("event_uuid", "");
  std::lock_guard lock(mutex_);
  log_.push_back({clock_, std::move(record), std::move(uuid)});
  changed_.notify_all();
}

std::vector<std::string> FakeActivityApi::deliveryLog() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> records;
  for (const Logged& logged : log_) records.push_back(logged.record);
  return records;
}

// Moves only the time used for log entries and backfill. Keep-alives run on the real steady clock
// and are not affected.
void FakeActivityApi::advanceClock(std::chrono::seconds by) {
  std::lock_guard lock(mutex_);
  clock_ += by;
}

std::vector<std::chrono::steady_clock::time_point> FakeActivityApi::deliveryWriteTimes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::chrono::steady_clock::time_point> times;
  for (const Logged& logged : log_) times.push_back(logged.firstWritten);
  return times;
}

void FakeActivityApi::dropStreams() {
  std::lock_guard lock(mutex_);
  ++drops_;
  changed_.notify_all();
}

// Needs no wake-up, because open streams look at the flag again on their next short tick.
void FakeActivityApi::setStreamsSilent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

void FakeActivityApi::setKeepAliveInterval(std::chrono::milliseconds interval) {
  std::lock_guard lock(mutex_);
  keepAlive_ = interval;
}

// Applies to requests answered from now on. Token grants still work and streams already open stay
// open.
void FakeActivityApi::refuseWith403(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse403_ = refuse;
}

void FakeActivityApi::holdNewStreams(bool hold) {
  std::lock_guard lock(mutex_);
  holdNew_ = hold;
  changed_.notify_all();
}

// Counts connections held at the moment, so it is useful between holdNewStreams(true) and the
// release.
bool FakeActivityApi::waitForHeldStreams(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

// issued_ keeps the old token, which is how stream tells an expired token from one it never gave
// out.
void FakeActivityApi::expireAppToken() {
  std::lock_guard lock(mutex_);
  liveAppToken_ = "(expired)";
}

void FakeActivityApi::setSubscriptionsPageSize(size_t size) {
  std::lock_guard lock(mutex_);
  // A page of zero items would hand back the same next_token for ever, so the size is at least 1.
  pageSize_ = std::max<size_t>(size, 1);
}

// Adds without the duplicate check and without raising created_, so subscriptionsCreated still
// counts only what the client made through the API.
std::string FakeActivityApi::addSubscription(std::string eventType, std::string userId,
                                             std::string tag) {
  std::lock_guard lock(mutex_);
  std::string id = std::to_string(nextSubscription_++);
  subscriptions_.push_back({{"subscription_id", id},
                            {"event_type", std::move(eventType)},
                            {"filter", {{"user_id", std::move(userId)}}},
                            {"created_at", "2026-11-20T10:00:00.000Z"},
                            {"updated_at", "2026-11-20T10:00:00.000Z"},
                            {"tag", std::move(tag)}});
  return id;
}

int FakeActivityApi::appTokenGrants() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(issued_.size());
}

std::vector<std::string> FakeActivityApi::issuedAppTokens() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

int FakeActivityApi::subscriptionsCreated() const {
  std::lock_guard lock(mutex_);
  return created_;
}

Json FakeActivityApi::subscriptions() const {
  std::lock_guard lock(mutex_);
  return subscriptions_;
}

int FakeActivityApi::streamConnects() const {
  std::lock_guard lock(mutex_);
  return connects_;
}

int FakeActivityApi::openStreams() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::vector<std::string> FakeActivityApi::backfillAsked() const {
  std::lock_guard lock(mutex_);
  return backfill_;
}

// billed_ is a set of event IDs, so an event sent on two streams or replayed after a reconnect
// counts once until startBillingDay empties it.
size_t FakeActivityApi::billedDeliveries() const {
  std::lock_guard lock(mutex_);
  return billed_.size();
}

void FakeActivityApi::startBillingDay() {
  std::lock_guard lock(mutex_);
  billed_.clear();
}

std::vector<std::string> FakeActivityApi::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

// The count is cumulative and does not fall when a stream closes, so waiting for 2 after one
// connect means waiting for a reconnect.
bool FakeActivityApi::waitForStreamConnects(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return connects_ >= count; });
}

// Compares for equality, unlike the other waits, so it can also wait for streams to close with a
// count of 0.
bool FakeActivityApi::waitForOpenStreams(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return open_ == count; });
}
