// What the activityRecords fuzz target holds the readers of the X Activity
// API to (a stream delivery, a subscriptions page, a created subscription,
// the app token), shared with the test that replays saved inputs. Returns
// the first broken rule, or "". Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "twitter_api/activityApi.h"

namespace fuzzing {

inline std::string activityRecordsFault(std::string_view input) {
  if (std::optional<ActivityDelivery> delivery = parseActivityDelivery(input)) {
    const ChatReceived& chat = delivery->chat;
    switch (delivery->kind) {
      case ActivityDelivery::Kind::kChatReceived:
        if (chat.eventType != kChatReceived) return "another event type taken for chat.received";
        if (chat.encodedEvent.empty() || chat.messageId.empty())
          return "a chat.received without its event or message ID";
        break;
      case ActivityDelivery::Kind::kOtherEvent:
        if (chat.eventType == kChatReceived) return "a chat.received taken for another event";
        break;
      case ActivityDelivery::Kind::kUnreadable:
        break;
    }
  }
  if (std::optional<ActivitySubscriptionsPage> page = parseSubscriptionsPage(input)) {
    for (const ActivitySubscription& subscription : page->subscriptions) {
      if (subscription.id.empty()) return "a subscription without an ID was kept";
    }
    if (const ActivitySubscription* own = relaySubscription(page->subscriptions, "1000")) {
      if (own->eventType != kChatReceived || own->userId != "1000" ||
          own->tag != kRelaySubscriptionTag) {
        return "another subscription taken for the relay's own";
      }
    }
  }
  if (std::optional<ActivitySubscription> created = parseCreatedSubscription(input)) {
    if (created->id.empty()) return "a created subscription without an ID";
  }
  if (std::optional<std::string> token = parseAppToken(input)) {
    // The token goes into a header line.
    for (char c : *token) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return "a token that breaks a header";
    }
    if (token->empty()) return "an empty token";
  }
  return "";
}

}  // namespace fuzzing
