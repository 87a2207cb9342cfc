// The walks of one X Chat poll over pages a source hands them: the
// conversation list and one conversation's events, and the order the
// changed conversations are read and forwarded in. Pure: they send nothing
// themselves and log nothing; safe from any thread. See docs/x-chat.md,
// "One poll".
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "twitter_api/xChatApi.h"
#include "xChatCursor.h"

// Most polls find nothing new: the first page of each walk is small, the
// later ones (a burst) as large as X allows. The bounds keep one poll's work
// finite whatever happened while the relay was stopped.
inline constexpr int kConversationsPageSize = 50;
inline constexpr int kMostConversationPages = 10;
inline constexpr int kFirstEventsPageSize = 20;
inline constexpr int kLaterEventsPageSize = 100;
inline constexpr int kMostEventPages = 10;  // per conversation and poll
// Changed conversations read before the first of them is forwarded.
inline constexpr size_t kConversationsReadAhead = 10;

// How a poll, or one request of it, was answered: kAnswer with the rate
// limit of the last page, else what stopped it.
struct PollResult {
  ApiOutcome outcome = ApiOutcome::kAnswer;
  RateLimit rateLimit;
  std::string failure;  // empty when answered
  long status = 0;      // the HTTP status of a failure; 0 when nothing answered
};

template <typename Body>
PollResult resultOf(const ApiAnswer<Body>& answer) {
  return {answer.outcome, answer.rateLimit, answer.failure, answer.status};
}

// A 4xx other than 401, 403 and 429: no repetition of the same request can
// change it.
bool isRequestError(const PollResult& result);
// 5xx, no answer, or a body that is no page: another try may get through.
bool isPassingFailure(const PollResult& result);

// Fetch one page: at most `maxResults`, `paginationToken` empty for the first.
using XChatConversationsSource = std::function<ApiAnswer<XChatConversationsPage>(
    int maxResults, std::string_view paginationToken)>;
using XChatEventsSource =
    std::function<ApiAnswer<XChatEventsPage>(int maxResults, std::string_view paginationToken)>;

enum class XChatWalkEnd {
  kReachedCursor,  // a page held an event at or below the cursor (events only)
  kLastPage,       // the answer named no further page
  kRepeatedToken,  // a next_token came that this walk had already followed
  kPageLimit,      // the most pages one walk reads: what lies beyond is left
  kFailed,         // a page could not be read: `last` says why
};

struct ConversationListWalk {
  std::vector<XChatConversation> changed;        // in the listing's order
  std::map<std::string, std::string> usernames;  // by user ID
  std::set<std::string> listed;                  // the one forms of those shown
  std::vector<std::string> refused;              // listed IDs of no documented form, each once
  size_t unreadableNewest = 0;                   // newest_event_ids that are not 64-bit numbers
  XChatWalkEnd end = XChatWalkEnd::kFailed;
  PollResult last;  // the failed page, or the last page read
};

// Walks the whole list (at most kMostConversationPages): a direct or group
// conversation is changed when its newest_event_id is missing or above the
// cursor's last sequence ID for its one form (cursorConversationId() with
// `accountId`); one listed under an ID of no documented form is refused, not
// read. No unchanged conversation ends the walk, since what moves one up the
// list is not only a message.
ConversationListWalk walkConversationList(const XChatConversationsSource& fetch,
                                          const XChatCursor& cursor, std::string_view accountId);

struct ConversationEventsWalk {
  std::vector<XChatEvent> fresh;                 // every event after the cursor, oldest first
  std::vector<std::string> keyEvents;            // the pages' key-change events, each once
  std::map<std::string, std::string> usernames;  // by user ID
  std::uint64_t newestSeen = 0;                  // the largest sequence ID on the pages read
  size_t dropped = 0;                            // events left out: their ID is not a 64-bit number
  XChatWalkEnd end = XChatWalkEnd::kFailed;
  PollResult last;
};

// Walks one conversation's events from the newest page: every event above
// `lastSequence` is collected whatever its place in the page, and the walk
// ends at the first page that holds one at or below it. A conversation new
// to the cursor (`lastSequence` nullopt) is read back to `fromMsec`
// (newConversationsFromMsec()): an event created more than a second before
// it counts as handled.
ConversationEventsWalk walkConversationEvents(const XChatEventsSource& fetch,
                                              std::optional<std::uint64_t> lastSequence,
                                              std::int64_t fromMsec);

// Tries of one conversation's events within a poll when X fails for a
// passing reason (5xx, no answer); then it is left for that poll, so that it
// cannot hold up the others.
inline constexpr int kTriesPerConversation = 3;

// What becomes of a conversation whose events were read.
enum class ReadVerdict {
  kRead,        // answered: it is handled now
  kTriedLater,  // a passing failure: it goes to the back of the queue
  kLeft,        // a request error, or the last try failed: left this poll
  kStopsPoll,   // 429, or the credentials refused: the whole poll stops
};

// The changed conversations of one poll, least recently active first
// (newest_event_id as numbers; one without it last), so that the oldest new
// messages come in the first reads; one that fails for a passing reason is
// tried again after the others, kTriesPerConversation times in all.
class ConversationReadQueue {
 public:
  explicit ConversationReadQueue(std::vector<XChatConversation> changed);

  bool empty() const { return queue_.empty(); }
  // Takes the next conversation to read; REQUIRES: !empty().
  XChatConversation take();
  // What becomes of `conversation`, taken last, whose read got `result`.
  ReadVerdict settle(XChatConversation conversation, const PollResult& result);
  // Whether `conversationId` may still be read this poll.
  bool holds(const std::string& conversationId) const;

 private:
  struct Entry {
    XChatConversation conversation;
    int tries = 0;
  };
  std::deque<Entry> queue_;
  int takenTries_ = 0;
};

// The order a group of conversations read together is forwarded in, given
// the creation time of each one's oldest new event (nullopt: unknown, last):
// oldest first, ties in their reading order.
std::vector<size_t> oldestNewFirst(const std::vector<std::optional<std::int64_t>>& oldestMsec);
