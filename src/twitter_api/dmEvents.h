// API v2 direct-message events (GET 2/dm_events): the request for one page,
// its lenient reading and the answer's rate-limit state. Pure but for
// fetchDmEvents(), which sends; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/httpClient.h"
#include "twitter_api/twitterClient.h"

struct DmEvent {
  std::string id;  // decimal digits
  std::uint64_t number = 0;
  std::string eventType;  // "MessageCreate", "ParticipantsJoin", ...
  // A MessageCreate, or an event without a type that carries a text (only
  // MessageCreate events are asked for).
  bool isMessage = false;
  std::string text;
  std::string senderId;        // empty when the answer does not say
  std::string senderUsername;  // from includes.users; empty when no user matches
  std::string createdAt;       // ISO 8601, as received
};

struct DmEventsPage {
  std::vector<DmEvent> events;  // in answer order: newest first
  std::string nextToken;        // empty on the last page
};

// What "x-rate-limit-remaining" and "x-rate-limit-reset" (Unix seconds) said,
// or, when a 24-hour window ("x-user-limit-24hour-*", "x-app-limit-24hour-*")
// is spent, no requests left until that window's reset.
struct RateLimit {
  std::optional<std::int64_t> remaining;
  std::optional<std::int64_t> resetAt;
};

enum class DmEventsOutcome {
  kPage,         // a page of events
  kRateLimited,  // 429
  kRefused,      // 401 or 403: the credentials or the app's permission
  kFailed,       // no answer, 5xx, another status, or a body that is no page
};

struct DmEventsAnswer {
  DmEventsOutcome outcome = DmEventsOutcome::kFailed;
  DmEventsPage page;
  RateLimit rateLimit;
  std::string failure;  // for the log: "GET <address>: status 503", ...
};

// GET 2/dm_events for MessageCreate events with their senders' usernames;
// `paginationToken` empty for the newest page.
HttpRequest dmEventsRequest(const TwitterClient& client, int maxResults,
                            std::string_view paginationToken);

// The page in `body`; nullopt when it is not a JSON object. Invalid UTF-8
// and raw control bytes inside strings are replaced with U+FFFD, so that one
// bad event cannot block a page. Events without a usable ID are left out.
// The sender is the event's "sender_id" only, its username from the
// expansion.
std::optional<DmEventsPage> parseDmEventsPage(std::string_view body);

RateLimit rateLimitOf(const HttpResponse& response);

// Signs and sends dmEventsRequest() and classifies the answer.
DmEventsAnswer fetchDmEvents(const TwitterClient& client, int maxResults,
                             std::string_view paginationToken);
