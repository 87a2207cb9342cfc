// The API v2 intake: polls the account's direct-message events, forwards the
// new ones oldest first and keeps a cursor file, so that none is lost or
// doubled across a restart. Main flow only; see docs/dm-events.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "twitterUserOperations.h"
#include "twitter_api/twitterClient.h"

inline constexpr const char* kCursorFileName = "dmEventsCursor.json";

// No wait after a failure (or while forwards are held) is longer than this.
inline constexpr std::chrono::seconds kLongestWait{15 * 60};

// No rate-limit wait is longer than this, since X's longest windows last a day.
inline constexpr std::chrono::seconds kLongestResetWait{24 * 60 * 60};

// The cursor file's content for `eventId`, and the ID a file's content holds
// (nullopt when it is not {"last_event_id":"<decimal digits>"}).
std::string cursorFileText(std::uint64_t eventId);
std::optional<std::uint64_t> cursorInFile(std::string_view content);

// The wait after one more failure, when the last one was `wait`: doubled, at
// most kLongestWait (or the poll interval, when that is longer).
std::chrono::seconds doubledWait(std::chrono::seconds wait, std::chrono::seconds pollInterval);

// The wait until a rate-limit window that resets at `resetAt` (Unix seconds)
// when it is `nowUnix`: `whenUnknown` without a reset time, at least 1 s, at
// most kLongestResetWait.
std::chrono::seconds waitUntilReset(std::optional<std::int64_t> resetAt, std::int64_t nowUnix,
                                    std::chrono::seconds whenUnknown);

// Prints "Starting Stream...", checks the cursor file (a file that cannot be
// read or parsed is logged and ends the process with status 1), then polls at
// once and every `poll_seconds`. Returns only after X has refused the
// credentials for good and SIGINT or SIGTERM has been received; until then
// both signals end the process by their default action.
void listenForDmEvents(const TwitterClient& client, const OwnAccount& account);
