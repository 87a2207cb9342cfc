#include "twitter_api/streamMessage.h"

#include <array>
#include <utility>

#include "platform/jsonText.h"

namespace {

enum class Content { kWholeRecord, kMemberValue };

struct KindRule {
  std::string_view member;
  StreamKind kind;
  Content content;
};

// A record may hold several of these names; the first rule that matches
// decides, whatever the order of the members in the record.
constexpr std::array<KindRule, 11> kKindRules{{
    {"retweet_count", StreamKind::kTweet, Content::kWholeRecord},
    {"direct_message", StreamKind::kDirectMessage, Content::kMemberValue},
    {"delete", StreamKind::kStatusDeletion, Content::kMemberValue},
    {"scrub_geo", StreamKind::kLocationDeletion, Content::kMemberValue},
    {"limit", StreamKind::kStreamLimit, Content::kMemberValue},
    {"status_withheld", StreamKind::kStatusWithheld, Content::kMemberValue},
    {"user_withheld", StreamKind::kUserWithheld, Content::kMemberValue},
    {"disconnect", StreamKind::kStreamDisconnect, Content::kMemberValue},
    {"warning", StreamKind::kStallWarning, Content::kMemberValue},
    {"friends", StreamKind::kFriendsList, Content::kWholeRecord},
    {"event", StreamKind::kEvent, Content::kWholeRecord},
}};

}  // namespace

StreamMessage failureMessage(std::string description) {
  StreamMessage message;
  message.kind = StreamKind::kFailure;
  message.failure = std::move(description);
  return message;
}

// Values are moved, never copied: copying a deeply nested value recurses once
// per level, and a record may nest as deep as its 64 KiB allow.
StreamMessage classifyRecord(std::string_view record) {
  nlohmann::ordered_json value = parseRepairingJson(record);
  if (value.is_discarded()) {
    return failureMessage("record is not JSON (" + std::to_string(record.size()) + " bytes)");
  }
  if (!value.is_object()) {
    return failureMessage(std::string("record is not a JSON object: ") + value.type_name());
  }
  for (const KindRule& rule : kKindRules) {
    auto member = value.find(rule.member);
    if (member == value.end()) continue;
    if (rule.kind == StreamKind::kDirectMessage && !member->is_object()) {
      return failureMessage(std::string("direct_message is not an object: ") + member->type_name());
    }
    StreamMessage message;
    message.kind = rule.kind;
    message.content = rule.content == Content::kWholeRecord ? std::move(value) : std::move(*member);
    return message;
  }
  StreamMessage message;
  message.content = std::move(value);
  return message;
}
