/*
 * Talks to the activity endpoints in three layers: functions that build a request, lenient readers
 * that turn a body into a struct, and senders that join the two. The subscription senders go
 * through sendActivityRequest(), which signs, while fetchAppToken() sends its request as built.
 * Both ways meet in answerOf(), which maps the general API outcome to an ActivityOutcome. Nothing
 * is kept between calls.
 */
#include "twitter_api/activityApi.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/jsonText.h"
#include "platform/secretMask.h"
#include "twitter_api/apiAnswer.h"
#include "twitter_api/errorAnswer.h"
#include "twitter_api/oauth2Tokens.h"
#include "twitter_api/oauthSigner.h"

namespace {

using Json = nlohmann::ordered_json;

// application/x-www-form-urlencoded (RFC 6749 appendix B): a space is "+".
std::string formEncoded(std::string_view text) {
  // The search runs on text that is already percent-encoded, where a literal "+" has become "%2B"
  // and a literal "%" has become "%25". So each "%20" found is a real space: "a b+c" goes through
  // "a%20b%2Bc" to "a+b%2Bc".
  std::string encoded = oauthPercentEncode(text);
  std::string result;
  for (size_t at = 0; at < encoded.size(); ++at) {
    if (encoded.compare(at, 3, "%20") == 0) {
      result += '+';
      // With the loop's own increment this steps over all three characters of "%20".
      at += 2;
    } else {
      result += encoded[at];
    }
  }
  return result;
}

ActivitySubscription subscriptionIn(const Json& item) {
  const Json* filter = objectMember(item, "filter");
  return {textMember(item, "subscription_id"), stringMember(item, "event_type"),
          filter ? textMember(*filter, "user_id") : std::string(), stringMember(item, "tag")};
}

// How an answer of the Activity API ended: as every X answer, except that
// a 403 (or X's client-forbidden problem) speaks of the app's access level.
ActivityOutcome activityOutcomeOf(ApiOutcome outcome, long status, bool notAllowed) {
  // Tested before the general outcome, so a 403 never reaches the switch and cannot be taken for
  // bad credentials there.
  if (notAllowed) return ActivityOutcome::kNotAllowed;
  switch (outcome) {
    case ApiOutcome::kAnswer:
      return ActivityOutcome::kAnswer;
    case ApiOutcome::kRateLimited:
      return ActivityOutcome::kRateLimited;
    case ApiOutcome::kRefused:
      // Of the refusals only a 401 speaks of the credentials; one with another status, such as
      // 404, ends as kFailed.
      return status == 401 ? ActivityOutcome::kRefused : ActivityOutcome::kFailed;
    case ApiOutcome::kFailed:
      break;
  }
  return ActivityOutcome::kFailed;
}

template <typename Body, typename Parse>
ActivityAnswer<Body> answerOf(const HttpRequest& request, HttpResult result, Parse parse,
                              std::string_view what) {
  // Must be worked out before `result` is moved into readApiAnswer() on the next line, since the
  // response cannot be relied on after that.
  bool notAllowed = result.response && notAllowedAnswer(*result.response);
  ApiAnswer<Body> read = readApiAnswer<Body>(request, std::move(result), parse, what);
  return {activityOutcomeOf(read.outcome, read.status, notAllowed), std::move(read.body),
          read.rateLimit, std::move(read.failure), read.status};
}

template <typename Body, typename Parse>
ActivityAnswer<Body> sendActivityRequest(const TwitterClient& client, const HttpRequest& request,
                                         Parse parse, std::string_view what) {
  return answerOf<Body>(request, sendSigned(client, request), parse, what);
}

}  // namespace

std::string appTokenAddress(const TwitterClient& client) {
  std::string root = client.apiV2Base;
  // A base that ends in "/2/" keeps its slash and gives "/oauth2/token"; a base without the "2/"
  // ending is used whole.
  if (root.ends_with("2/")) root.resize(root.size() - 2);
  return root + "oauth2/token";
}

HttpRequest appTokenRequest(const TwitterClient& client) {
  const OAuthCredentials& keys = client.credentials;
  // fetchAppToken() reads the Authorization header back as headers[1], so the order of these two
  // headers matters. Key and secret are encoded one by one, which turns a ":" inside either into
  // "%3A" and keeps it apart from the colon that HTTP Basic puts between them.
  return HttpRequest{"POST",
                     appTokenAddress(client),
                     {"Content-Type: application/x-www-form-urlencoded;charset=UTF-8",
                      "Authorization: " + basicAuthorization(formEncoded(keys.consumerKey),
                                                             formEncoded(keys.consumerSecret))},
                     "grant_type=client_credentials"};
}

HttpRequest subscriptionsRequest(const TwitterClient& client, std::string_view paginationToken) {
  std::string url = client.apiV2Base + "activity/subscriptions";
  // An empty token asks for the first page. Any other is encoded, because a raw "&" or "=" in it
  // would change the query.
  if (!paginationToken.empty()) url += "?pagination_token=" + oauthPercentEncode(paginationToken);
  return HttpRequest{"GET", url, {}, {}};
}

HttpRequest createSubscriptionRequest(const TwitterClient& client, std::string_view userId,
                                      std::string_view tag) {
  // The double braces around "user_id" make the filter an object; with single braces the JSON
  // library would build a two-element array.
  Json body{{"event_type", kChatReceived}, {"filter", {{"user_id", userId}}}, {"tag", tag}};
  // The replace handler swaps bytes that are not valid UTF-8 for U+FFFD. The library's default
  // handler would throw on them.
  return HttpRequest{"POST",
                     client.apiV2Base + "activity/subscriptions",
                     {"Content-Type: application/json"},
                     body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

HttpRequest deleteSubscriptionRequest(const TwitterClient& client,
                                      std::string_view subscriptionId) {
  return HttpRequest{
      "DELETE", client.apiV2Base + "activity/subscriptions/" + pathSegment(subscriptionId), {}, {}};
}

HttpRequest activityStreamRequest(const TwitterClient& client, int backfillMinutes) {
  std::string url = client.apiV2Base + "activity/stream";
  // A value out of range is dropped, not clamped: both 0 and 6 give a request without the
  // parameter.
  if (backfillMinutes >= 1 && backfillMinutes <= kMaxBackfillMinutes)
    url += "?backfill_minutes=" + std::to_string(backfillMinutes);
  return HttpRequest{"GET", url, {}, {}};
}

std::optional<std::string> parseAppToken(std::string_view body) {
  Json answer = parseRepairingJson(body);
  std::string type = stringMember(answer, "token_type");
  // OAuth 2.0 compares the token type without regard to case, so "Bearer" and "bearer" must both
  // pass. Only ASCII letters are changed, which keeps the locale out of it.
  std::transform(type.begin(), type.end(), type.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  std::string token = stringMember(answer, "access_token");
  // A token that could not travel in a header line is no token.
  bool plain = std::none_of(token.begin(), token.end(), [](char c) {
    // Rejects spaces, line breaks and other control characters. Without the cast a byte above 0x7f
    // would be negative where char is signed, and would wrongly count as below 0x21.
    return static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) == 0x7f;
  });
  if (type != "bearer" || token.empty() || !plain) return std::nullopt;
  return token;
}

std::optional<ActivitySubscriptionsPage> parseSubscriptionsPage(std::string_view body) {
  Json answer = parseRepairingJson(body);
  // Only a body that is no object counts as unreadable. An object without a "data" list gives an
  // empty page, which is a valid answer for an app with no subscriptions.
  if (!answer.is_object()) return std::nullopt;
  ActivitySubscriptionsPage page;
  auto data = answer.find("data");
  if (data != answer.end() && data->is_array()) {
    for (const Json& item : *data) {
      ActivitySubscription subscription = subscriptionIn(item);
      // An entry without an ID is skipped, and the rest of the page still counts.
      if (!subscription.id.empty()) page.subscriptions.push_back(std::move(subscription));
    }
  }
  if (const Json* meta = objectMember(answer, "meta"))
    page.nextToken = stringMember(*meta, "next_token");
  return page;
}

std::optional<ActivitySubscription> parseCreatedSubscription(std::string_view body) {
  Json answer = parseRepairingJson(body);
  auto data = answer.is_object() ? answer.find("data") : answer.end();
  if (data == answer.end()) return std::nullopt;
  // An object, a list of one, or an object around "subscription": all seen in X's pages.
  const Json* item = data->is_array() && !data->empty() ? &data->front() : &*data;
  if (const Json* inner = objectMember(*item, "subscription")) item = inner;
  ActivitySubscription subscription = subscriptionIn(*item);
  if (subscription.id.empty()) return std::nullopt;
  return subscription;
}

std::optional<ActivityDelivery> parseActivityDelivery(std::string_view record) {
  Json envelope = parseRepairingJson(record);
  if (!envelope.is_object()) return std::nullopt;
  // The kind starts as kUnreadable, so each early return below that does not set it reports just
  // that, along with the fields read so far.
  ActivityDelivery delivery;
  const Json* data = objectMember(envelope, "data");
  if (!data) return delivery;
  ChatReceived& chat = delivery.chat;
  chat.eventUuid = stringMember(*data, "event_uuid");
  if (const Json* filter = objectMember(*data, "filter"))
    chat.userId = textMember(*filter, "user_id");
  chat.eventType = stringMember(*data, "event_type");
  chat.tag = stringMember(*data, "tag");
  // Other event types leave before the payload is looked at, with only the envelope fields of
  // `chat` filled in.
  if (chat.eventType != kChatReceived) {
    delivery.kind = ActivityDelivery::Kind::kOtherEvent;
    return delivery;
  }
  const Json* payload = objectMember(*data, "payload");
  if (!payload) return delivery;
  chat.conversationId = stringMember(*payload, "conversation_id");
  chat.messageId = stringMember(*payload, "id");
  chat.senderId = textMember(*payload, "sender_id");
  chat.createdAtMsec = textMember(*payload, "created_at_msec");
  chat.keyVersion = textMember(*payload, "conversation_key_version");
  chat.encodedEvent = stringMember(*payload, "encoded_event");
  chat.keyChangeEvent = stringMember(*payload, "conversation_key_change_event");
  chat.conversationToken = stringMember(*payload, "conversation_token");
  // Both fields are required: a payload with an event but no "id" stays kUnreadable, although its
  // conversation and sender can still be read from `chat`.
  if (!chat.encodedEvent.empty() && !chat.messageId.empty())
    delivery.kind = ActivityDelivery::Kind::kChatReceived;
  return delivery;
}

const ActivitySubscription* relaySubscription(
    const std::vector<ActivitySubscription>& subscriptions, std::string_view userId,
    std::string_view tag) {
  // The result points into the caller's vector, so it holds only while that vector lives
  // unchanged. If several entries match, the first one wins.
  auto found = std::find_if(subscriptions.begin(), subscriptions.end(), [&](const auto& s) {
    return s.eventType == kChatReceived && s.userId == userId && s.tag == tag;
  });
  return found == subscriptions.end() ? nullptr : &*found;
}

bool notAllowedAnswer(const HttpResponse& response) {
  if (response.status == 403) return true;
  // A successful body may have a "type" of its own, so the body is searched only for other
  // statuses.
  if (response.status >= 200 && response.status <= 299) return false;
  // X's problem type for an app whose access level lacks an endpoint.
  std::string type = stringMember(parseJsonText(response.body), "type");
  // Only the end of the type is compared, so the host in front of the path does not matter.
  return type.ends_with("/problems/client-forbidden");
}

ActivityAnswer<std::string> fetchAppToken(const TwitterClient& client) {
  HttpRequest request = appTokenRequest(client);
  HttpResult result = sendRequest(request);
  // A 2xx body is left as it is, because the token still has to be read from it. Masking comes
  // before both the copy and answerOf(), so neither works on the unmasked text.
  if (result.response && (result.response->status < 200 || result.response->status > 299)) {
    // An error answer that reflects the request must not carry its credentials.
    std::string basic = request.headers[1].substr(std::string_view("Authorization: ").size());
    result.response->body =
        withSecretsMasked(result.response->body, {basic, client.credentials.consumerSecret});
  }
  // Copied because answerOf() takes the result over, while the check of a 403 below still needs
  // the body.
  std::string body = result.response ? result.response->body : std::string();
  ActivityAnswer<std::string> answer =
      answerOf<std::string>(request, std::move(result), parseAppToken, "a Bearer token");
  // The token endpoint refuses credentials it does not know with 400, 401 or
  // 403 ("Unable to verify your credentials"); only X's client-forbidden
  // problem speaks of the access level.
  if (answer.status == 400 || answer.status == 401 ||
      (answer.status == 403 && stringMember(parseJsonText(body), "type").empty())) {
    // Overrides the kNotAllowed that answerOf() gives every 403. A 403 whose body has no "type"
    // ends as kRefused; one that names a type stays kNotAllowed.
    answer.outcome = ActivityOutcome::kRefused;
  }
  return answer;
}

ActivityAnswer<ActivitySubscriptionsPage> fetchSubscriptions(const TwitterClient& client,
                                                             std::string_view paginationToken) {
  return sendActivityRequest<ActivitySubscriptionsPage>(
      client, subscriptionsRequest(client, paginationToken), parseSubscriptionsPage,
      "a list of subscriptions");
}

ActivityAnswer<std::optional<ActivitySubscription>> findRelaySubscription(
    const TwitterClient& client, std::string_view userId, std::string_view tag) {
  ActivityAnswer<std::optional<ActivitySubscription>> found;
  std::string token;
  // A bound on the walk: a list that never ends is not followed for ever.
  for (int page = 0; page < 1000; ++page) {
    ActivityAnswer<ActivitySubscriptionsPage> answer = fetchSubscriptions(client, token);
    // Each page overwrites these fields, so the caller sees how the last request ended. If page 3
    // fails, the answer carries that failure and no body; a missing body therefore means "no such
    // subscription" only together with kAnswer.
    found.outcome = answer.outcome;
    found.rateLimit = answer.rateLimit;
    found.failure = answer.failure;
    found.status = answer.status;
    if (answer.outcome != ActivityOutcome::kAnswer) return found;
    if (const ActivitySubscription* own =
            relaySubscription(answer.body.subscriptions, userId, tag)) {
      // Copied, since `own` points into `answer`, which is gone after this pass of the loop.
      found.body = *own;
      return found;
    }
    // An empty token marks the last page. A token equal to the one just sent would fetch the same
    // page again, so it ends the walk too.
    if (answer.body.nextToken.empty() || answer.body.nextToken == token) return found;
    token = answer.body.nextToken;
  }
  return found;
}

ActivityAnswer<ActivitySubscription> createSubscription(const TwitterClient& client,
                                                        std::string_view userId,
                                                        std::string_view tag) {
  return sendActivityRequest<ActivitySubscription>(client,
                                                   createSubscriptionRequest(client, userId, tag),
                                                   parseCreatedSubscription, "a subscription");
}

ActivityAnswer<bool> deleteSubscription(const TwitterClient& client,
                                        std::string_view subscriptionId) {
  return sendActivityRequest<bool>(
      client, deleteSubscriptionRequest(client, subscriptionId),
      [](std::string_view body) -> std::optional<bool> {
        Json answer = parseRepairingJson(body);
        if (!answer.is_object()) return std::nullopt;
        const Json* data = objectMember(answer, "data");
        // An object without "data" is a readable answer that confirms nothing, so the outcome is
        // kAnswer with a false body. Callers have to look at the body, not just the outcome, to
        // know that the subscription is gone.
        if (!data) return false;
        auto deleted = data->find("deleted");
        // The type is checked first because get<bool>() throws on anything but a boolean; a string
        // "true" counts as not deleted.
        return deleted != data->end() && deleted->is_boolean() && deleted->template get<bool>();
      },
      "a deletion");
}
