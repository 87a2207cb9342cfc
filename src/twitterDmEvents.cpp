#include "twitterDmEvents.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "matrix.h"
#include "platform/asciiText.h"
#include "platform/console.h"
#include "platform/decimalNumber.h"
#include "platform/jsonText.h"
#include "platform/logLine.h"
#include "platform/terminationSignal.h"
#include "platform/unixTime.h"
#include "pollWaits.h"
#include "twitterConfigClient.h"
#include "twitter_api/twitterTime.h"
#include "xTokens.h"

namespace {

// Most polls find nothing new, and every event returned is billed: the first
// page is small, the later ones (a burst) as large as X allows.
constexpr int kFirstPageSize = 10;
constexpr int kLaterPageSize = 100;
constexpr int kMostPages = 10;

constexpr std::string_view kCursorAdvice =
    "repair or remove it (without it the relay starts from the newest message)";

std::string dmEventsAddress(const TwitterClient& client) {
  return redactedUrl(client.apiV2Base + "dm_events");
}

// What every poll of a run works with.
struct DmEventsRun {
  const TwitterClient& client;
  const OwnAccount& account;
  std::string_view ownScreenName;  // from the settings
  MatrixSession& matrix;
  ForwardHold& hold;
};

// Usernames are case-insensitive on X; the user ID, when the account check
// found it, is the surer sign.
bool sentByTheAccount(const DmEvent& event, const DmEventsRun& run) {
  if (!run.account.Id.empty()) return event.senderId == run.account.Id;
  return !run.ownScreenName.empty() && equalsIgnoringCase(event.senderUsername, run.ownScreenName);
}

void recordCursor(const DmEventsCursor& cursor) {
  // Logged and carried on: the cursor in memory is right, and the next write
  // may succeed; only a restart before then would repeat messages.
  if (std::optional<std::string> failure =
          replaceStateFile(kCursorFileName, cursorFileText(cursor))) {
    logLine(*failure);
  }
}

// Forwards `fresh` oldest first, moving the cursor past each event handled.
// Stops at the first forward that failed for a passing reason or is held.
void forwardOldestFirst(const DmEventsRun& run, const std::map<std::uint64_t, DmEvent>& fresh,
                        DmEventsCursor& cursor, int& forwarded) {
  for (const auto& [number, event] : fresh) {
    if (event.isMessage && event.senderId.empty()) {
      // Without a sender the room could not tell who wrote it, and asking
      // again gives the same answer.
      logLine("direct message " + event.id + " names no sender; it is skipped");
    } else if (event.isMessage && !sentByTheAccount(event, run)) {
      const std::string& sender =
          event.senderUsername.empty() ? event.senderId : event.senderUsername;
      ForwardResult result = matrixSendMsg(run.matrix, sender, event.text,
                                           classicTwitterTime(event.createdAt), event.id);
      run.hold.note(result);
      // The log line of the hold says why and what to do.
      if (result == ForwardResult::kHeld) return;
      if (result == ForwardResult::kPassingFailure) {
        logLine("direct message " + event.id +
                " was not delivered; it is sent again on the next poll");
        return;
      }
      if (result == ForwardResult::kFinalFailure) {
        logLine("direct message " + event.id + " was refused by the homeserver; it is given up");
      } else {
        ++forwarded;
      }
    }
    cursor = DmEventsCursor{number, std::nullopt};
    recordCursor(cursor);
  }
}

DmEventsPageSource pagesOf(const TwitterClient& client) {
  return [&client](int maxResults, std::string_view token) {
    return fetchDmEvents(client, maxResults, token);
  };
}

// The first poll without a cursor file: the newest event becomes the cursor,
// or, when there is none, the start time. Saved before it is announced: a
// cursor that cannot be kept would make every start a first start, and what
// arrived while the relay was stopped would never be forwarded.
DmEventsAnswer startCursor(const TwitterClient& client, std::optional<DmEventsCursor>& cursor) {
  DmEventsAnswer answer = fetchDmEvents(client, kFirstPageSize, {});
  if (answer.outcome != ApiOutcome::kAnswer) return answer;
  DmEventsCursor start;
  for (const DmEvent& event : answer.body.events) {
    start.lastEventId = std::max(start.lastEventId, event.number);
  }
  if (start.lastEventId == 0) start.notBefore = unixNow();
  if (std::optional<std::string> failure =
          replaceStateFile(kCursorFileName, cursorFileText(start))) {
    exitWith(*failure +
             "; the first cursor cannot be saved, so the relay does not start: make the "
             "directory writable");
  }
  cursor = start;
  writeLine(std::string(kCursorFileName) + " started at event " +
            std::to_string(start.lastEventId) +
            ": direct messages from before this start are not forwarded");
  return answer;
}

DmEventsAnswer poll(const DmEventsRun& run, std::optional<DmEventsCursor>& cursor) {
  if (!cursor) return startCursor(run.client, cursor);
  DmEventsWalk walk = walkDmEvents(pagesOf(run.client), *cursor);
  // Nothing is forwarded from a walk that broke off: its oldest pages are
  // missing, and forwarding the newer ones would move the cursor past them.
  if (walk.end == WalkEnd::kFailed) return walk.lastAnswer;
  if (walk.end == WalkEnd::kRepeatedToken) {
    logLine("GET " + dmEventsAddress(run.client) +
            ": a next_token came again within one poll; the pages before it are forwarded");
  }
  int forwarded = 0;
  forwardOldestFirst(run, walk.fresh, *cursor, forwarded);
  // Past the old events a first start found, the start time is no longer
  // needed.
  if (cursor->notBefore && walk.fresh.empty() && walk.newestSeenBefore != 0) {
    *cursor = DmEventsCursor{walk.newestSeenBefore, std::nullopt};
    recordCursor(*cursor);
  }
  if (walk.end == WalkEnd::kPageLimit) {
    logLine("forwarded " + std::to_string(forwarded) +
            " direct messages; older ones were left (more than " + std::to_string(kMostPages) +
            " pages had arrived since the last poll)");
  }
  return walk.lastAnswer;
}

}  // namespace

std::string cursorFileText(const DmEventsCursor& cursor) {
  nlohmann::ordered_json file{{"last_event_id", std::to_string(cursor.lastEventId)}};
  if (cursor.notBefore) file["not_before"] = iso8601OfUnixTime(*cursor.notBefore);
  return file.dump() + "\n";
}

std::optional<DmEventsCursor> cursorInFile(std::string_view content) {
  nlohmann::ordered_json file = parseJsonText(content);
  std::optional<std::uint64_t> id = decimalUint64(stringMember(file, "last_event_id"));
  if (!id) return std::nullopt;
  DmEventsCursor cursor{*id, std::nullopt};
  if (file.contains("not_before")) {
    cursor.notBefore = unixTimeOfIso8601(stringMember(file, "not_before"));
    // A start time only ever goes with ID 0.
    if (!cursor.notBefore || *id != 0) return std::nullopt;
  }
  return cursor;
}

bool isAfterCursor(const DmEvent& event, const DmEventsCursor& cursor) {
  if (event.number <= cursor.lastEventId) return false;
  if (!cursor.notBefore) return true;
  std::optional<std::int64_t> created = unixTimeOfIso8601(event.createdAt);
  return !created || *created >= *cursor.notBefore;
}

DmEventsWalk walkDmEvents(const DmEventsPageSource& fetch, const DmEventsCursor& cursor) {
  DmEventsWalk walk;
  std::set<std::string> followed;
  std::string token;
  for (int page = 0; page < kMostPages; ++page) {
    walk.lastAnswer = fetch(page == 0 ? kFirstPageSize : kLaterPageSize, token);
    if (walk.lastAnswer.outcome != ApiOutcome::kAnswer) {
      walk.end = WalkEnd::kFailed;
      return walk;
    }
    // The cursor's own event may have been deleted, and X does not promise
    // the order within a page: every event of the page is looked at, and
    // any at or below the cursor marks the end of what is new.
    bool reachedCursor = false;
    for (DmEvent& event : walk.lastAnswer.body.events) {
      if (isAfterCursor(event, cursor)) {
        walk.fresh.emplace(event.number, std::move(event));
      } else {
        reachedCursor = true;
        walk.newestSeenBefore = std::max(walk.newestSeenBefore, event.number);
      }
    }
    token = walk.lastAnswer.body.nextToken;
    if (reachedCursor) {
      walk.end = WalkEnd::kReachedCursor;
      return walk;
    }
    if (token.empty()) {
      walk.end = WalkEnd::kLastPage;
      return walk;
    }
    if (!followed.insert(token).second) {
      walk.end = WalkEnd::kRepeatedToken;
      return walk;
    }
  }
  walk.end = WalkEnd::kPageLimit;
  return walk;
}

DmEventsStart prepareDmEvents() {
  DmEventsStart start{lockStateDirectoryOrExit(), std::nullopt};
  std::optional<std::string> content = readStateFileOrExit(kCursorFileName, kCursorAdvice);
  if (!content) return start;
  start.cursor = cursorInFile(*content);
  if (!start.cursor) {
    // Starting afresh would silently skip what arrived while the relay was
    // stopped, and guessing could forward 30 days again: the owner decides.
    exitWith(std::string(kCursorFileName) + ": not {\"last_event_id\":\"<digits>\"}; " +
             std::string(kCursorAdvice));
  }
  return start;
}

void listenForDmEvents(const TwitterClient& client, const OwnAccount& account, DmEventsStart start,
                       const ListeningSettings& settings, MatrixSession& matrix) {
  writeLine("Starting Stream...");
  std::optional<DmEventsCursor> cursor = start.cursor;
  PollWaits waits(settings.pollInterval);
  ForwardHold hold(settings.pollInterval, kLongestWait);
  const DmEventsRun run{client, account, settings.ownScreenName, matrix, hold};
  for (;;) {
    DmEventsAnswer answer = poll(run, cursor);
    if (answer.outcome != ApiOutcome::kAnswer) endIntakeIfTokensGivenUp(client, "dm_events");
    std::optional<NextPoll> next =
        waits.afterPoll(answer.outcome, answer.rateLimit, answer.failure, hold, unixNow(),
                        "GET " + dmEventsAddress(client));
    if (!next) {
      logLine(answer.failure +
              "; X refuses the credentials or the app lacks the \"Read, write and Direct "
              "Messages\" permission: the dm_events intake has ended");
      logLine(waitForTerminationSignal());
      writeLine("Stopping Stream...");
      return;
    }
    if (!next->line.empty()) logLine(next->line);
    // A plain timed wait: SIGINT and SIGTERM end the process at once meanwhile.
    std::this_thread::sleep_for(next->wait);
  }
}
