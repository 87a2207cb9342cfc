// The X Chat cursor, xChatCursor.json: per conversation the last sequence ID
// handled, when the listing last showed it and the message IDs forwarded
// lately; its text and strict reading (the older form too), the one form of a
// conversation ID, and the bounds that keep the file within its own read
// limit. Pure; safe from any thread. See docs/x-chat.md ("The cursor").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kXChatCursorFileName = "xChatCursor.json";

// The bounds. A conversation remembers the IDs of the last
// kMostRememberedMessages messages it forwarded, none older than
// kRememberedMsec; one the listing has not shown for kUnlistedMsec is
// forgotten, and so is the longest unlisted one beyond
// kMostCursorConversations. A message ID is at most kLongestMessageId
// letters, digits, "-" or "_" (X's are UUIDs), a conversation ID in its one
// form at most kLongestConversationId bytes ("<19 digits>-<19 digits>").
inline constexpr size_t kMostRememberedMessages = 200;
inline constexpr std::int64_t kRememberedMsec = 30LL * 24 * 3600 * 1000;
inline constexpr std::int64_t kUnlistedMsec = 30LL * 24 * 3600 * 1000;
inline constexpr size_t kMostCursorConversations = 2000;
inline constexpr size_t kLongestMessageId = 64;
inline constexpr size_t kLongestConversationId = 39;

// The largest text the writer can make from a cursor within the bounds, and
// so the file's read limit (rounded up to whole MiB): every number at its
// longest (a sequence ID 20 digits, a time 19), every conversation and
// message ID at its longest, every conversation with all its remembered IDs.
inline constexpr size_t kLargestRememberedText = sizeof(R"("":"",)") - 1 + kLongestMessageId + 19;
inline constexpr size_t kLargestConversationText =
    sizeof(R"("":{"sequence":"","listed_msec":"","forwarded":{}},)") - 1 + kLongestConversationId +
    20 + 19 + kMostRememberedMessages * kLargestRememberedText;
inline constexpr size_t kLargestCursorHead =
    sizeof(R"({"first_start_msec":"","forgotten_msec":"","conversations":{}})"
           "\n") -
    1 + 19 + 19;
inline constexpr size_t kLargestCursorText =
    kLargestCursorHead + kMostCursorConversations * kLargestConversationText;
inline constexpr size_t kLargestCursorFile =
    (kLargestCursorText + (1 << 20) - 1) / (1 << 20) * (1 << 20);

struct RememberedMessage {
  std::string messageId;
  std::int64_t forwardedMsec = 0;  // when the relay forwarded it
  bool operator==(const RememberedMessage&) const = default;
};

struct XChatConversationCursor {
  std::uint64_t lastSequence = 0;            // the last sequence ID handled
  std::int64_t listedMsec = 0;               // when the listing last showed it
  std::vector<RememberedMessage> forwarded;  // oldest first
  bool operator==(const XChatConversationCursor&) const = default;
};

// Times are milliseconds since the Unix epoch. Nothing created before the
// first start is forwarded from a conversation new to the cursor; nor,
// once conversations have been forgotten, anything created before the
// latest time one of them was listed (`forgottenMsec`): a forgotten
// conversation that comes back is not forwarded again.
struct XChatCursor {
  std::int64_t firstStartMsec = 0;
  std::int64_t forgottenMsec = 0;
  std::map<std::string, XChatConversationCursor> conversations;  // by their one form
};

// The cursor's text: one line.
std::string xChatCursorText(const XChatCursor& cursor);

// The cursor of a file's text, or nullopt when it is not what
// xChatCursorText() writes nor the older form
// {"first_start_msec":"<digits>","conversations":{"<id>":"<digits>"}} (in a
// file of at most 64 KiB, as that writer's reader took). An older entry
// counts as listed at `nowMsec`; one whose ID is none of X's forms is left
// out (it is never read again), and entries of one conversation in two forms
// become one.
std::optional<XChatCursor> xChatCursorInFile(std::string_view content, std::int64_t nowMsec);

// The one form of a conversation ID: "A-B" with the smaller user ID first
// for a direct conversation (written "A-B" or "A:B" in either order, or, with
// `accountId`, as the other member's ID alone), "g<digits>" for a group,
// numbers without leading zeros. nullopt when `id` is none of X's documented
// forms (^([0-9]{1,19}|[0-9]{1,19}-[0-9]{1,19}|g[0-9]{1,19})$, ":" for "-").
std::optional<std::string> cursorConversationId(std::string_view id,
                                                std::string_view accountId = {});

// Whether the relay can remember `messageId`: 1 to kLongestMessageId
// letters, digits, "-" or "_".
bool isRememberableMessageId(std::string_view messageId);

// Whether `messageId` was forwarded in conversation `key` (its one form).
bool wasForwarded(const XChatCursor& cursor, const std::string& key, std::string_view messageId);

// Remembers that `messageId` was forwarded in conversation `key` at
// `nowMsec`, keeping the bounds; a conversation new to the cursor gets its
// entry at `sequence`.
void rememberForwarded(XChatCursor& cursor, const std::string& key, const std::string& messageId,
                       std::uint64_t sequence, std::int64_t nowMsec);

// Moves conversation `key` on to `sequence` (never back); an entry new to
// the cursor counts as listed at `nowMsec`.
void moveCursor(XChatCursor& cursor, const std::string& key, std::uint64_t sequence,
                std::int64_t nowMsec);

// What a conversation new to the cursor is read back to: the first start,
// or the latest time a forgotten conversation was listed.
std::int64_t newConversationsFromMsec(const XChatCursor& cursor);

// After a walk of the listing that showed the conversations `listed` (their
// one forms): bare IDs of older files join their pair with `accountId`, the
// listed ones count as listed at `nowMsec`, remembered IDs past
// kRememberedMsec go, and so do the conversations unlisted for kUnlistedMsec
// and, longest unlisted first, those beyond kMostCursorConversations less
// room for the listed ones new to the cursor. Returns one log line per
// conversation forgotten.
std::vector<std::string> noteListing(XChatCursor& cursor, const std::set<std::string>& listed,
                                     std::string_view accountId, std::int64_t nowMsec);
