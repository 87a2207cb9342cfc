// API v2 direct-message events (GET 2/dm_events): the request for one page
// and its lenient reading. Pure but for fetchDmEvents(), which sends; safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/httpClient.h"
#include "twitter_api/apiAnswer.h"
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

// One page's answer; its body is the page.
using DmEventsAnswer = ApiAnswer<DmEventsPage>;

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

// Signs and sends dmEventsRequest() and reads its answer (twitter_api/apiAnswer.h).
DmEventsAnswer fetchDmEvents(const TwitterClient& client, int maxResults,
                             std::string_view paginationToken);
