// The stand-in X Chat API: 2/users/me, 2/users/{id}/public_keys (GET, and
// POST registrations), 2/chat/conversations and their events with paging, all
// from a world of really encrypted events that tests/support/xchat/
// buildWorld.mjs made with X's Chat XDK. Events appear in stages the test
// releases; 2/chat/media/{conversation}/{media_hash_key} serves the
// encrypted files of released messages. Every request's OAuth 1.0a header is checked by
// oauthCheck.h, or its Bearer token by the stand-in token endpoint on 2/oauth2/token
// (fakeTokenEndpoint.h). Safe from any thread; the handlers run on the
// server's connection threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fakeActivityApi.h"
#include "fakeHttpServer.h"
#include "fakeTokenEndpoint.h"
#include "fakeTwitter.h"
#include "oauthCheck.h"

// Runs the fixture builder on `script` under Node.js; fails the test (and
// returns null) when it cannot.
nlohmann::json buildXChatWorld(const nlohmann::json& script);

class FakeXChatApi {
 public:
  // Events of script step `released` and earlier are served; -1 serves only
  // the conversations' opening events. A person marked "unlisted": true in the world is
  // left out of the conversation list's users (2/users/{id} still names them).
  explicit FakeXChatApi(nlohmann::json world, int released = -1, TwitterKeys keys = {},
                        OAuth2App app = {});

  const TwitterKeys& keys() const { return keys_; }
  const nlohmann::json& world() const { return world_; }
  std::string apiEndpoint() const { return server_.baseUrl() + "/"; }

  // Serves every event up to script step `step` from now on.
  void releaseThrough(int step);
  // The next requests whose path starts with `pathPrefix` get these answers,
  // one each, before the normal handling.
  void queueAnswers(std::string pathPrefix, std::vector<ScriptedAnswer> answers);
  // Serves the event of script step `step` again from now on, as a server
  // that replays ciphertext can: in conversation `listedId` (a world
  // conversation, or one listed only for this, as "direct") under a new
  // sequence ID above every other, its own conversation's key changes on that
  // conversation's pages. Returns the new sequence ID.
  std::string serveAgain(int step, const std::string& listedId);
  // Serves at most `events` per events page, whatever max_results asks for.
  void setEventsPageLimit(size_t events);
  // The order of the events within a page (which events a page holds stays
  // newest first): X's newest first, oldest first, or mixed (the newest,
  // then the rest oldest first, so that handled events come between new ones).
  enum class PageOrder { kNewestFirst, kOldestFirst, kMixed };
  void setEventsPageOrder(PageOrder order);
  // From now on a conversation's place in the list follows its newest event
  // of any kind (a typing event moves it up), while newest_event_id names
  // its newest message, as X documents it.
  void listByAnyEventNamingNewestMessage();
  // From now on every events request of the conversation whose path form is
  // `pathId` is answered with `status`.
  void failConversationForGood(std::string pathId, int status);

  FakeTokenEndpoint& tokenEndpoint() { return tokens_; }
  // The X Activity API on the same server (oauth2/token, 2/activity/*).
  FakeActivityApi& activity() { return activity_; }
  // What X bills the polled path for, deduplicated as over one UTC day: the
  // distinct events and users its answers returned.
  size_t billedEvents() const;
  size_t billedUsers() const;
  // A new UTC day for what X bills, polled and streamed: what is returned or
  // delivered from now on is billed again.
  void startBillingDay();
  // From now on a request signed with OAuth 1.0a is refused with 401, as X
  // does once OAuth 1.0a has retired for chat.
  void refuseOAuth1();

  // Every request, those to the token endpoint included, in arrival order.
  std::vector<TwitterRequest> requests() const;
  size_t eventsRequestCount() const;
  bool waitForEventsRequests(size_t count, std::chrono::milliseconds timeout) const;
  // Bodies of the POST 2/users/{id}/public_keys requests.
  std::vector<std::string> registrations() const;

 private:
  void handle(const RecordedRequest& request, ResponseWriter& writer);
  std::string conversationsPage(const RecordedRequest& request) const;
  std::string eventsPage(const nlohmann::json& conversation, const RecordedRequest& request) const;
  std::string publicKeys(std::string_view userId) const;
  // The ciphertext of the released file at "{conversation}/{media_hash_key}",
  // or empty.
  std::string mediaFile(std::string_view conversationAndKey) const;
  OAuthCheck checkAuthorization(const RecordedRequest& request) const;
  const nlohmann::json* conversationAt(std::string_view pathId) const;
  std::vector<const nlohmann::json*> visibleEvents(const nlohmann::json& conversation) const;
  std::vector<const nlohmann::json*> allConversations() const;

  const TwitterKeys keys_;
  FakeTokenEndpoint tokens_;
  const nlohmann::json world_;
  FakeActivityApi activity_;
  mutable std::mutex mutex_;
  bool refuseOAuth1_ = false;
  mutable std::condition_variable changed_;
  int released_;
  size_t eventsPageLimit_ = 100;
  // What serveAgain() added: conversations listed only for it, and per listed
  // ID the events and key changes served again.
  std::deque<nlohmann::json> extraConversations_;
  std::map<std::string, std::vector<nlohmann::json>> servedAgain_;
  std::map<std::string, std::vector<std::string>> servedAgainKeys_;
  std::uint64_t nextAgainId_ = 1950000000000000000u;
  PageOrder pageOrder_ = PageOrder::kNewestFirst;
  bool listByAnyEvent_ = false;
  std::map<std::string, int> failingConversations_;
  std::vector<std::pair<std::string, std::deque<ScriptedAnswer>>> scripts_;
  std::vector<TwitterRequest> requests_;
  std::vector<std::string> registrations_;
  mutable std::set<std::string> billedEvents_;
  mutable std::set<std::string> billedUsers_;
  // Last, so that its threads stop before the state they use goes away.
  FakeHttpServer server_;
};
