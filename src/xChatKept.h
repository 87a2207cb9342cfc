// The X Chat events the relay could not open, kept in xChatKept.json until
// an update of the XDK (or a newly listed signing key) opens them: what each
// record holds, the file's text and its lenient-but-strict reading, and the
// bound that keeps the file within its read limit. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kXChatKeptFileName = "xChatKept.json";
// The bound of the file: never more events nor more bytes than these, so
// that the reader's limit is one the writer can never pass.
inline constexpr size_t kMostKeptEvents = 1000;
inline constexpr size_t kLargestKeptFile = 4 * 1024 * 1024;

struct KeptEvent {
  std::string conversationId;          // as listed
  std::string sequenceId;              // digits
  std::string senderId;                // as X gives it on the page; may be empty
  std::string createdAt;               // ISO 8601 as the page gives it; may be empty
  std::string encodedEvent;            // base64 MessageEvent
  std::vector<std::string> keyEvents;  // the key changes of the pages it came with
  std::string reason;                  // the XDK's, for the log
  bool noticeDelivered = false;        // the room has been told of it
};

// The file's text: {"events":[{...}, ...]} oldest first, one line.
std::string keptFileText(const std::vector<KeptEvent>& kept);

// The records of a file's text, or nullopt when it is not the shape
// keptFileText() writes (a record without its conversation, digits or
// encoded event makes the whole file unreadable: it is not this relay's).
std::optional<std::vector<KeptEvent>> keptInFile(std::string_view content);

// The index of the record of `conversationId` and `sequenceId`, if kept.
std::optional<size_t> keptIndex(const std::vector<KeptEvent>& kept, std::string_view conversationId,
                                std::string_view sequenceId);

// Adds `event` at the end, then drops the oldest records until at most
// kMostKeptEvents remain and the text fits kLargestKeptFile; returns the
// dropped ones, oldest first (`event` itself when it alone is too large).
std::vector<KeptEvent> keepBounded(std::vector<KeptEvent>& kept, KeptEvent event);

// Why an event was not opened, in a few words for the room: whether its
// signature failed or it could not be decrypted.
std::string shortKeptReason(std::string_view reason);
