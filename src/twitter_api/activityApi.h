// The X Activity API wire (docs/x-chat.md, "Real time: the Activity API"): the
// app-only Bearer token, the subscriptions (list, create, delete) and the
// stream's request, with the lenient readers of their answers and of a
// stream delivery. Pure but for the fetch/create/delete functions, which
// send; safe from any thread. Knows nothing of the Matrix side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/httpClient.h"
#include "twitter_api/dmEvents.h"
#include "twitter_api/twitterClient.h"

// The event the relay subscribes to: the account received a message.
inline constexpr std::string_view kChatReceived = "chat.received";
// The tag that marks the relay's own subscription among the app's.
inline constexpr std::string_view kRelaySubscriptionTag = "wrenrelay";
// The longest backfill X gives a reconnecting stream, in minutes.
inline constexpr int kMaxBackfillMinutes = 5;

enum class ActivityOutcome {
  kAnswer,       // a 2xx answer that could be read
  kRateLimited,  // 429
  kNotAllowed,   // 403 and the like: the app's access level does not include this
  kRefused,      // 401, or 400 from the token endpoint: the credentials
  kFailed,       // no answer, 5xx, another status, or a body that cannot be read
};

template <typename Body>
struct ActivityAnswer {
  ActivityOutcome outcome = ActivityOutcome::kFailed;
  Body body{};
  RateLimit rateLimit;
  std::string failure;  // for the log: "GET <address>: status 503", ...
  long status = 0;      // 0 when nothing answered
};

// One subscription as X lists it.
struct ActivitySubscription {
  std::string id;  // subscription_id
  std::string eventType;
  std::string userId;  // filter.user_id; empty when the filter names none
  std::string tag;     // empty when it has none
};

struct ActivitySubscriptionsPage {
  std::vector<ActivitySubscription> subscriptions;
  std::string nextToken;  // empty on the last page
};

// A chat.received delivery: the encrypted event itself and what X says of it.
// Every member is as given, empty when absent.
struct ChatReceived {
  std::string eventUuid;  // deliveries are deduplicated on it
  std::string userId;     // filter.user_id: the subscribed account
  std::string eventType;
  std::string tag;
  std::string conversationId;  // "A:B" or "g..."
  std::string messageId;       // payload "id": the signed message ID
  std::string senderId;
  std::string createdAtMsec;   // digits
  std::string keyVersion;      // conversation_key_version
  std::string encodedEvent;    // base64 Thrift MessageEvent
  std::string keyChangeEvent;  // conversation_key_change_event: decrypted first
  std::string conversationToken;
};

struct ActivityDelivery {
  enum class Kind {
    kChatReceived,  // `chat` holds at least the event and its message ID
    kOtherEvent,    // another event type: ignored
    kUnreadable,    // chat.received without its event, or no "data" object
  };
  Kind kind = Kind::kUnreadable;
  ChatReceived chat;  // what could be read, whatever the kind
};

// The token endpoint: the API's root + "oauth2/token" (the root being
// client.apiV2Base without "2/").
std::string appTokenAddress(const TwitterClient& client);
// POST oauth2/token, grant_type=client_credentials, the consumer key and
// secret as HTTP Basic, each form-encoded first (RFC 6749 section 2.3.1).
HttpRequest appTokenRequest(const TwitterClient& client);
HttpRequest subscriptionsRequest(const TwitterClient& client, std::string_view paginationToken);
HttpRequest createSubscriptionRequest(const TwitterClient& client, std::string_view userId,
                                      std::string_view tag = kRelaySubscriptionTag);
HttpRequest deleteSubscriptionRequest(const TwitterClient& client, std::string_view subscriptionId);
// GET 2/activity/stream, with backfill_minutes when it is 1 to 5.
HttpRequest activityStreamRequest(const TwitterClient& client, int backfillMinutes);

// The readers take whatever the body holds; nullopt when it is not a JSON
// object (or, for the token, holds no Bearer token).
std::optional<std::string> parseAppToken(std::string_view body);
std::optional<ActivitySubscriptionsPage> parseSubscriptionsPage(std::string_view body);
// The subscription a create answer names; nullopt without its ID.
std::optional<ActivitySubscription> parseCreatedSubscription(std::string_view body);
std::optional<ActivityDelivery> parseActivityDelivery(std::string_view record);

// The relay's own subscription among `subscriptions`: chat.received for
// `userId` with `tag`; nullptr when there is none.
const ActivitySubscription* relaySubscription(
    const std::vector<ActivitySubscription>& subscriptions, std::string_view userId,
    std::string_view tag = kRelaySubscriptionTag);

// Whether an answer means "not for this app's access level": 403, or an
// error answer that names X's client-forbidden problem.
bool notAllowedAnswer(const HttpResponse& response);

// Sends the token request (never signed, never with a Bearer token).
ActivityAnswer<std::string> fetchAppToken(const TwitterClient& client);
// The requests below go through sendSigned(): with `client`'s Bearer token
// source when it has one (the app token for the list and the delete, the
// account's user token to create), else signed with OAuth 1.0a.
ActivityAnswer<ActivitySubscriptionsPage> fetchSubscriptions(const TwitterClient& client,
                                                             std::string_view paginationToken);
// Every page, until the relay's own subscription is found or the list ends;
// the body is nullopt when there is none.
ActivityAnswer<std::optional<ActivitySubscription>> findRelaySubscription(
    const TwitterClient& client, std::string_view userId,
    std::string_view tag = kRelaySubscriptionTag);
ActivityAnswer<ActivitySubscription> createSubscription(
    const TwitterClient& client, std::string_view userId,
    std::string_view tag = kRelaySubscriptionTag);
ActivityAnswer<bool> deleteSubscription(const TwitterClient& client,
                                        std::string_view subscriptionId);
