// The API v2 intake: polls the account's direct-message events, forwards the
// new ones oldest first and keeps a cursor file, so that none is lost or
// doubled across a restart; a lock keeps a second relay out of the
// directory. Main flow only; see docs/dm-events.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "matrix.h"
#include "platform/stateFile.h"
#include "twitterConfigClient.h"
#include "twitterUserOperations.h"
#include "twitter_api/dmEvents.h"
#include "twitter_api/twitterClient.h"

inline constexpr const char* kCursorFileName = "dmEventsCursor.json";

// Where the intake stands: the last event handled, or, after a first start
// that found no event, ID 0 and the start time before which no event counts
// as new.
struct DmEventsCursor {
  std::uint64_t lastEventId = 0;
  std::optional<std::int64_t> notBefore;  // Unix seconds

  bool operator==(const DmEventsCursor&) const = default;
};

// The cursor file's content for `cursor`, and the cursor a file's content
// holds (nullopt when it is not {"last_event_id":"<decimal digits>"}, with
// "not_before":"<ISO 8601 time>" after ID 0).
std::string cursorFileText(const DmEventsCursor& cursor);
std::optional<DmEventsCursor> cursorInFile(std::string_view content);

// Whether `event` is newer than `cursor`: a larger ID and, with a start
// time, created at or after it (an event without a readable time counts as
// new, so that none is lost).
bool isAfterCursor(const DmEvent& event, const DmEventsCursor& cursor);

// What one poll's walk over the pages found.
enum class WalkEnd {
  kReachedCursor,  // a page held an event at or below the cursor
  kLastPage,       // the answer named no further page
  kRepeatedToken,  // a next_token came that this walk had already followed
  kPageLimit,      // the most pages one poll reads
  kFailed,         // a page could not be read: `lastAnswer` says why
};

struct DmEventsWalk {
  DmEventsAnswer lastAnswer;
  std::map<std::uint64_t, DmEvent> fresh;  // every event after the cursor, by ID
  std::uint64_t newestSeenBefore = 0;      // the largest ID at or below the cursor
  WalkEnd end = WalkEnd::kFailed;
};

// Fetches one page: at most `maxResults` events, `paginationToken` empty for
// the newest page.
using DmEventsPageSource =
    std::function<DmEventsAnswer(int maxResults, std::string_view paginationToken)>;

// Walks the pages from the newest: all events after `cursor` are collected
// whatever their order; the walk ends at the first page that holds an event
// at or below it, at the last page, at a token already followed, at the
// page limit or at a failed page.
DmEventsWalk walkDmEvents(const DmEventsPageSource& fetch, const DmEventsCursor& cursor);

// What the intake checked before the relay's first side effect: the
// directory's lock, held from here on, and the cursor (nullopt: no cursor
// file, a first start).
struct DmEventsStart {
  StateLock lock;
  std::optional<DmEventsCursor> cursor;
};

// Takes the directory's lock and reads the cursor file. A lock held by
// another relay, a lock file or cursor file that cannot be used, or a cursor
// file that cannot be parsed is one log line and ends the process with
// status 1.
DmEventsStart prepareDmEvents();

// Prints "Starting Stream...", then polls at once and every poll interval
// of `settings`, forwarding through `matrix`.
// A first start saves the cursor before it says where it started; when that
// cannot be saved it logs why and ends the process with status 1. Returns
// only after X has refused the credentials for good and SIGINT or SIGTERM has
// been received; until then both signals end the process by their default
// action.
void listenForDmEvents(const TwitterClient& client, const OwnAccount& account, DmEventsStart start,
                       const ListeningSettings& settings, MatrixSession& matrix);
