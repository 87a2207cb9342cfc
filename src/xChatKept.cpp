#include "xChatKept.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/jsonText.h"

namespace {

using Json = nlohmann::ordered_json;

bool isDigits(std::string_view text) {
  return !text.empty() && text.size() <= 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Json recordOf(const KeptEvent& event) {
  return Json{{"conversation", event.conversationId},
              {"sequence_id", event.sequenceId},
              {"sender_id", event.senderId},
              {"created_at", event.createdAt},
              {"encoded_event", event.encodedEvent},
              {"key_events", event.keyEvents},
              {"reason", event.reason},
              {"notice_delivered", event.noticeDelivered}};
}

std::string dumped(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The length of the file's text with `records` (each already dumped).
size_t textSize(const std::vector<size_t>& recordSizes, size_t from) {
  size_t size = std::string(R"({"events":[]})").size() + 1;
  for (size_t i = from; i < recordSizes.size(); ++i) size += recordSizes[i] + (i > from ? 1 : 0);
  return size;
}

std::optional<std::string> stringIn(const Json& record, const char* name) {
  auto member = record.find(name);
  if (member == record.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

std::string keptFileText(const std::vector<KeptEvent>& kept) {
  Json events = Json::array();
  for (const KeptEvent& event : kept) events.push_back(recordOf(event));
  return dumped(Json{{"events", std::move(events)}}) + "\n";
}

std::optional<std::vector<KeptEvent>> keptInFile(std::string_view content) {
  if (holdsNulByte(content)) return std::nullopt;
  Json file = parseJsonText(content);
  if (!file.is_object()) return std::nullopt;
  auto events = file.find("events");
  if (events == file.end() || !events->is_array()) return std::nullopt;
  std::vector<KeptEvent> kept;
  for (const Json& record : *events) {
    if (!record.is_object()) return std::nullopt;
    KeptEvent event;
    std::optional<std::string> conversation = stringIn(record, "conversation");
    std::optional<std::string> sequence = stringIn(record, "sequence_id");
    std::optional<std::string> encoded = stringIn(record, "encoded_event");
    if (!conversation || conversation->empty() || !sequence || !isDigits(*sequence) || !encoded ||
        encoded->empty()) {
      return std::nullopt;
    }
    event.conversationId = std::move(*conversation);
    event.sequenceId = std::move(*sequence);
    event.encodedEvent = std::move(*encoded);
    event.senderId = stringIn(record, "sender_id").value_or("");
    event.createdAt = stringIn(record, "created_at").value_or("");
    event.reason = stringIn(record, "reason").value_or("");
    auto keyEvents = record.find("key_events");
    if (keyEvents != record.end()) {
      if (!keyEvents->is_array()) return std::nullopt;
      for (const Json& keyEvent : *keyEvents) {
        if (!keyEvent.is_string()) return std::nullopt;
        event.keyEvents.push_back(keyEvent.get<std::string>());
      }
    }
    auto delivered = record.find("notice_delivered");
    event.noticeDelivered =
        delivered != record.end() && delivered->is_boolean() && delivered->get<bool>();
    if (keptIndex(kept, event.conversationId, event.sequenceId)) return std::nullopt;
    kept.push_back(std::move(event));
  }
  if (kept.size() > kMostKeptEvents) return std::nullopt;
  return kept;
}

std::optional<size_t> keptIndex(const std::vector<KeptEvent>& kept, std::string_view conversationId,
                                std::string_view sequenceId) {
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].conversationId == conversationId && kept[i].sequenceId == sequenceId) return i;
  }
  return std::nullopt;
}

std::vector<KeptEvent> keepBounded(std::vector<KeptEvent>& kept, KeptEvent event) {
  kept.push_back(std::move(event));
  std::vector<size_t> sizes;
  for (const KeptEvent& each : kept) sizes.push_back(dumped(recordOf(each)).size());
  size_t drop = kept.size() > kMostKeptEvents ? kept.size() - kMostKeptEvents : 0;
  while (drop < kept.size() && textSize(sizes, drop) > kLargestKeptFile) ++drop;
  std::vector<KeptEvent> dropped(std::make_move_iterator(kept.begin()),
                                 std::make_move_iterator(kept.begin() + static_cast<long>(drop)));
  kept.erase(kept.begin(), kept.begin() + static_cast<long>(drop));
  return dropped;
}

std::string shortKeptReason(std::string_view reason) {
  std::string lower(reason);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view sign : {"signature", "verif", "ecdsa", "signing key"}) {
    if (lower.find(sign) != std::string::npos) return "its signature does not verify";
  }
  return "it cannot be decrypted";
}
