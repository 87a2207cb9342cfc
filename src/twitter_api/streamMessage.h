// The classified records of the user stream: a kind, and for a direct message
// the three texts the relay forwards. classifyRecord() keeps one parser per
// calling thread and reuses it from record to record; safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

enum class StreamKind {
  kTweet,
  kDirectMessage,
  kStatusDeletion,
  kLocationDeletion,
  kStreamLimit,
  kStatusWithheld,
  kUserWithheld,
  kStreamDisconnect,
  kStallWarning,
  kFriendsList,
  kEvent,
  kOther,
  kFailure,
};

// The members of a direct message the relay reads, decoded by the rules of the
// settings files (textFields.h); the rest of its content is not kept.
struct DirectMessage {
  std::string senderScreenName;  // "sender_screen_name"
  std::string text;              // "text"
  std::string createdAt;         // "created_at"
};

// The other kinds carry nothing: the relay does not read their content.
struct StreamMessage {
  StreamKind kind = StreamKind::kOther;
  DirectMessage directMessage;  // set for kDirectMessage only
  std::string failure;          // set for kFailure only
};

struct KindRule {
  std::string_view member;
  StreamKind kind;
};

// The top-level members that decide a record's kind. A record may hold
// several of them; the first rule that matches decides, whatever the order of
// the members in the record.
inline constexpr std::array<KindRule, 11> kKindRules{{
    {"retweet_count", StreamKind::kTweet},
    {"direct_message", StreamKind::kDirectMessage},
    {"delete", StreamKind::kStatusDeletion},
    {"scrub_geo", StreamKind::kLocationDeletion},
    {"limit", StreamKind::kStreamLimit},
    {"status_withheld", StreamKind::kStatusWithheld},
    {"user_withheld", StreamKind::kUserWithheld},
    {"disconnect", StreamKind::kStreamDisconnect},
    {"warning", StreamKind::kStallWarning},
    {"friends", StreamKind::kFriendsList},
    {"event", StreamKind::kEvent},
}};

// A failure message carrying `description`.
StreamMessage failureMessage(std::string description);

// Checks that one record is a whole JSON object and classifies it by the first
// of its top-level members, in a fixed order, that it holds. Bad UTF-8 and
// lone surrogates in its text are read as U+FFFD.
StreamMessage classifyRecord(std::string_view record);

// The same into `message`, whose earlier content is replaced: its text
// buffers are reused, so a stream's messages need no allocation each.
void classifyRecordInto(std::string_view record, StreamMessage& message);
