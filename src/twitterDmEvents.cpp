#include "twitterDmEvents.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "matrix.h"
#include "platform/asciiText.h"
#include "platform/console.h"
#include "platform/jsonText.h"
#include "platform/logLine.h"
#include "platform/stateFile.h"
#include "platform/terminationSignal.h"
#include "platform/textFields.h"
#include "platform/unixTime.h"
#include "twitterConfigClient.h"
#include "twitter_api/dmEvents.h"
#include "twitter_api/twitterTime.h"

namespace {

// Most polls find nothing new, and every event returned is billed: the first
// page is small, the later ones (a burst) as large as X allows.
constexpr int kFirstPageSize = 10;
constexpr int kLaterPageSize = 100;
constexpr int kMostPages = 10;

std::string inSeconds(std::chrono::seconds wait) {
  return "next poll in " + std::to_string(wait.count()) + " s";
}

// Usernames are case-insensitive on X; the user ID, when the account check
// found it, is the surer sign.
bool sentByTheAccount(const DmEvent& event, const OwnAccount& account) {
  if (!account.Id.empty()) return event.senderId == account.Id;
  return !twitterConfig.ScreenName.empty() &&
         equalsIgnoringCase(event.senderUsername, twitterConfig.ScreenName);
}

std::optional<std::uint64_t> readCursorOrExit() {
  StateFileRead file = readStateFile(kCursorFileName);
  if (!file.exists) return std::nullopt;
  std::string problem = file.failure;
  std::optional<std::uint64_t> cursor;
  if (problem.empty()) {
    cursor = cursorInFile(file.content);
    if (!cursor) problem = std::string(kCursorFileName) + ": not {\"last_event_id\":\"<digits>\"}";
  }
  if (!cursor) {
    // Starting afresh would silently skip what arrived while the relay was
    // stopped, and guessing could forward 30 days again: the owner decides.
    logLine(problem +
            "; repair or remove it (without it the relay starts from the newest message)");
    std::exit(1);
  }
  return cursor;
}

void recordCursor(std::uint64_t eventId) {
  // Logged and carried on: the cursor in memory is right, and the next write
  // may succeed; only a restart before then would repeat messages.
  if (std::optional<std::string> failure =
          replaceStateFile(kCursorFileName, cursorFileText(eventId))) {
    logLine(*failure);
  }
}

// One poll's view of what is new: events after the cursor by ID, and the last
// answer with its rate-limit state.
struct PollRead {
  DmEventsAnswer lastAnswer;
  std::map<std::uint64_t, DmEvent> fresh;
  bool leftOlder = false;  // the page limit came before the cursor
};

PollRead readNewEvents(const TwitterClient& client, std::uint64_t cursor) {
  PollRead read;
  std::string token;
  for (int page = 0; page < kMostPages; ++page) {
    read.lastAnswer = fetchDmEvents(client, page == 0 ? kFirstPageSize : kLaterPageSize, token);
    if (read.lastAnswer.outcome != DmEventsOutcome::kPage) return read;
    bool reachedCursor = false;
    // The cursor's own event may have been deleted: any event at or below
    // it marks the end of what is new.
    for (DmEvent& event : read.lastAnswer.page.events) {
      if (event.number <= cursor) {
        reachedCursor = true;
        break;
      }
      read.fresh.emplace(event.number, std::move(event));
    }
    token = read.lastAnswer.page.nextToken;
    if (reachedCursor || token.empty()) return read;
  }
  read.leftOlder = true;
  return read;
}

// Forwards `fresh` oldest first, moving the cursor past each event handled.
// Stops at the first forward that failed for a passing reason or is held.
void forwardOldestFirst(const std::map<std::uint64_t, DmEvent>& fresh, const OwnAccount& account,
                        std::uint64_t& cursor, int& forwarded, ForwardHold& hold) {
  for (const auto& [number, event] : fresh) {
    if (event.eventType == "MessageCreate" && !sentByTheAccount(event, account)) {
      const std::string& sender =
          event.senderUsername.empty() ? event.senderId : event.senderUsername;
      ForwardResult result =
          matrixSendMsg(sender, event.text, classicTwitterTime(event.createdAt), event.id);
      hold.note(result);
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
    cursor = number;
    recordCursor(cursor);
  }
}

// The first poll without a cursor file: the newest event becomes the cursor.
DmEventsAnswer startCursor(const TwitterClient& client, std::optional<std::uint64_t>& cursor) {
  DmEventsAnswer answer = fetchDmEvents(client, kFirstPageSize, {});
  if (answer.outcome != DmEventsOutcome::kPage) return answer;
  std::uint64_t newest = 0;
  for (const DmEvent& event : answer.page.events) newest = std::max(newest, event.number);
  cursor = newest;
  recordCursor(newest);
  writeLine(std::string(kCursorFileName) + " started at event " + std::to_string(newest) +
            ": direct messages from before this start are not forwarded");
  return answer;
}

DmEventsAnswer poll(const TwitterClient& client, const OwnAccount& account,
                    std::optional<std::uint64_t>& cursor, ForwardHold& hold) {
  if (!cursor) return startCursor(client, cursor);
  PollRead read = readNewEvents(client, *cursor);
  // Nothing is forwarded from a walk that broke off: its oldest pages are
  // missing, and forwarding the newer ones would move the cursor past them.
  if (read.lastAnswer.outcome != DmEventsOutcome::kPage) return read.lastAnswer;
  int forwarded = 0;
  forwardOldestFirst(read.fresh, account, *cursor, forwarded, hold);
  if (read.leftOlder) {
    logLine("forwarded " + std::to_string(forwarded) +
            " direct messages; older ones were left (more than " + std::to_string(kMostPages) +
            " pages had arrived since the last poll)");
  }
  return read.lastAnswer;
}

}  // namespace

std::string cursorFileText(std::uint64_t eventId) {
  return nlohmann::ordered_json{{"last_event_id", std::to_string(eventId)}}.dump() + "\n";
}

std::optional<std::uint64_t> cursorInFile(std::string_view content) {
  return eventIdNumber(stringMember(parseJsonText(content), "last_event_id"));
}

std::chrono::seconds doubledWait(std::chrono::seconds wait, std::chrono::seconds pollInterval) {
  return std::min(2 * wait, std::max(kLongestWait, pollInterval));
}

std::chrono::seconds waitUntilReset(std::optional<std::int64_t> resetAt, std::int64_t nowUnix,
                                    std::chrono::seconds whenUnknown) {
  if (!resetAt) return whenUnknown;
  std::int64_t left = std::clamp<std::int64_t>(*resetAt - nowUnix, 1, kLongestResetWait.count());
  return std::chrono::seconds(left);
}

void listenForDmEvents(const TwitterClient& client, const OwnAccount& account) {
  writeLine("Starting Stream...");
  std::optional<std::uint64_t> cursor = readCursorOrExit();
  const std::chrono::seconds interval(twitterConfig.PollSeconds);
  std::chrono::seconds failureWait = interval;
  ForwardHold hold(interval, kLongestWait);
  for (;;) {
    DmEventsAnswer answer = poll(client, account, cursor, hold);
    std::chrono::seconds wait = interval;
    switch (answer.outcome) {
      case DmEventsOutcome::kPage:
        failureWait = interval;
        if (std::optional<std::chrono::seconds> held = hold.waitAfterPoll()) wait = *held;
        if (answer.rateLimit.remaining == 0) {
          wait = std::max(wait, waitUntilReset(answer.rateLimit.resetAt, unixNow(), interval));
          logLine("GET " + redactedUrl(client.apiV2Base + "dm_events") +
                  ": no requests left in this window; " + inSeconds(wait));
        }
        break;
      case DmEventsOutcome::kRateLimited:
        wait = waitUntilReset(answer.rateLimit.resetAt, unixNow(), kLongestWait);
        logLine(answer.failure + " (rate limited); " + inSeconds(wait));
        break;
      case DmEventsOutcome::kFailed:
        wait = failureWait;
        failureWait = doubledWait(failureWait, interval);
        logLine(answer.failure + "; " + inSeconds(wait));
        break;
      case DmEventsOutcome::kRefused:
        logLine(answer.failure +
                "; X refuses the credentials or the app lacks the \"Read, write and Direct "
                "Messages\" permission: the dm_events intake has ended");
        logLine(waitForTerminationSignal());
        writeLine("Stopping Stream...");
        return;
    }
    // A plain timed wait: SIGINT and SIGTERM end the process at once meanwhile.
    std::this_thread::sleep_for(wait);
  }
}
