// The classified records of the user stream: a kind and a content. Pure
// functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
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

struct StreamMessage {
  StreamKind kind = StreamKind::kOther;
  nlohmann::ordered_json content;  // empty for kFailure
  std::string failure;             // set for kFailure only
};

// A failure message carrying `description`.
StreamMessage failureMessage(std::string description);

// Parses one record (repairing bad UTF-8 and lone surrogates) and classifies
// it by the first of its top-level members, in a fixed order, that it holds.
StreamMessage classifyRecord(std::string_view record);
