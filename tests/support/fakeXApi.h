// The stand-in X API v2: 2/users/me and 2/dm_events with paging, rate-limit
// headers and scripted answers, each request's OAuth header (its query
// included) checked by oauthCheck.h, or its Bearer token by the stand-in
// token endpoint on 2/oauth2/token (fakeTokenEndpoint.h). Safe from any thread; the handlers run
// on the server's connection threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "consoleText.h"
#include "fakeHttpServer.h"
#include "fakeTokenEndpoint.h"
#include "fakeTwitter.h"
#include "oauthCheck.h"

inline constexpr std::string_view kOwnerUserId = "1001";
inline constexpr std::string_view kUsersMePath = "/2/users/me";
inline constexpr std::string_view kDmEventsPath = "/2/dm_events";
// The creation time the stand-in gives events, and its classic form.
inline constexpr std::string_view kEventTime = "2026-12-21T09:00:00.000Z";
inline constexpr std::string_view kEventTimeClassic = "Mon Dec 21 09:00:00 +0000 2026";

// The body the relay forwards a message of this stand-in as.
inline std::string forwardedBody(std::string_view sender, std::string_view text) {
  return forwardedBody(kEventTimeClassic, sender, text);
}

// The relay's console in the dm_events intake against this stand-in, from
// the masked Matrix token through "Starting Stream...".
inline std::string dmEventsStagesThroughStartingStream() {
  return "matrix token: " + cyan("********") + "\n" + purple("------twitter------") +
         "twitterConfig.json read comlete\n"
         "connecting to twitter api --> connection successful\n"
         "username: " +
         cyan("Wren Owner @wrenowner") + "Location: " + red("Lisbon") +
         "user created on: " + cyan("Mon Jan 02 10:00:00 +0000 2012") + "\n" +
         purple("------starting to listen------") + "Starting Stream...\n";
}

// The echo of one forwarded message of this stand-in: the transaction ID,
// the homeserver's answer naming `eventId`, the time and the text.
inline std::string dmEventsForwardEcho(std::string_view txnId, std::string_view eventId,
                                       std::string_view text) {
  return green(txnId) + R"({"event_id":")" + std::string(eventId) + "\"}\n" +
         std::string(kEventTimeClassic) + "\nreceived DM sent to Matrix: " + green(text);
}

// In the body of a scripted answer, stands for the request's Authorization
// header value, JSON-escaped.
inline constexpr std::string_view kReflectedAuthorization = "{authorization}";

struct XDmEvent {
  std::string id;
  std::string eventType;
  std::string text;
  std::string senderId;
  std::string createdAt;
};

class FakeXApi {
 public:
  explicit FakeXApi(TwitterKeys keys = {}, OAuth2App app = {});

  const TwitterKeys& keys() const { return keys_; }
  // The settings value: "http://127.0.0.1:PORT/".
  std::string apiEndpoint() const { return server_.baseUrl() + "/"; }

  // A new MessageCreate from `username`, newer than every event so far;
  // returns its ID. `username` kOwnerScreenName is the account itself.
  std::string addMessage(std::string_view username, std::string_view text,
                         std::string_view createdAt = kEventTime);
  // Adds `count` messages from `username` numbered "1".."count" in their text.
  std::vector<std::string> addMessages(std::string_view username, int count);
  std::vector<XDmEvent> events() const;  // newest first

  // The users/me answer; by default 200 with the owner's account.
  void setUsersMeAnswer(ScriptedAnswer answer);
  // The next dm_events requests get these answers, one each, before paging.
  void queueDmEventsAnswers(std::vector<ScriptedAnswer> answers);
  // Serves at most `events` per page, whatever max_results asks for (X may
  // return fewer than asked).
  void setPageLimit(size_t events);
  // The rate-limit headers of every paged answer; by default 14 left and a
  // reset 15 minutes after the request.
  void setRateLimit(int remaining, std::int64_t resetAt);

  std::vector<TwitterRequest> requests() const;  // every request, in arrival order
  std::vector<TwitterRequest> dmEventsRequests() const;
  bool waitForDmEventsRequests(size_t count, std::chrono::milliseconds timeout) const;
  // Until `count` requests to `path` (the token endpoint's too) have come.
  bool waitForRequests(std::string_view path, size_t count,
                       std::chrono::milliseconds timeout) const;

  std::string userIdOf(std::string_view username);

  FakeTokenEndpoint& tokenEndpoint() { return tokens_; }
  // From now on a request signed with OAuth 1.0a is refused with 401, as X
  // does once OAuth 1.0a has retired.
  void refuseOAuth1();
  // Called with each API request (not those to the token endpoint) before
  // it is answered, on the connection's thread.
  void setBeforeAnswer(std::function<void(const RecordedRequest&)> hook);

  FakeHttpServer& server() { return server_; }

 private:
  void handle(const RecordedRequest& request, ResponseWriter& writer);
  void answerPage(const RecordedRequest& request, ResponseWriter& writer);
  HttpHeaders rateLimitHeaders() const;
  OAuthCheck checkAuthorization(const RecordedRequest& request) const;

  const TwitterKeys keys_;
  FakeTokenEndpoint tokens_;
  std::function<void(const RecordedRequest&)> beforeAnswer_;
  bool refuseOAuth1_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t nextEventId_ = 1582838535082020000;
  std::vector<XDmEvent> events_;  // newest first
  std::map<std::string, std::string, std::less<>> userIds_;
  std::map<std::string, std::string> usernames_;  // by ID
  std::deque<ScriptedAnswer> dmEventsScript_;
  ScriptedAnswer usersMeAnswer_;
  size_t pageLimit_ = 100;
  int rateLimitRemaining_ = 14;
  std::int64_t rateLimitReset_ = 0;  // 0: 15 minutes after each request
  std::vector<TwitterRequest> requests_;
  // Last, so that its threads stop before the state they use goes away.
  FakeHttpServer server_;
};
