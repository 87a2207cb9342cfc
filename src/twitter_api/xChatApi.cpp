#include "twitter_api/xChatApi.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/decimalNumber.h"
#include "platform/jsonText.h"
#include "twitter_api/errorAnswer.h"
#include "twitter_api/oauthSigner.h"

namespace {

using Json = nlohmann::ordered_json;

std::string textMember(const Json& object, const char* name) {
  auto member = object.find(name);
  if (member == object.end()) return {};
  if (member->is_string()) return member->get<std::string>();
  // IDs and versions are strings in v2, but a number means the same.
  if (member->is_number_unsigned()) return std::to_string(member->get<std::uint64_t>());
  return {};
}

const Json* objectMember(const Json& object, const char* name) {
  auto member = object.find(name);
  if (member == object.end() || !member->is_object()) return nullptr;
  return &*member;
}

const Json* arrayMember(const Json& object, const char* name) {
  auto member = object.find(name);
  if (member == object.end() || !member->is_array()) return nullptr;
  return &*member;
}

// X's username alphabet: 1 to 15 letters, digits and underscores. Anything
// else (control bytes that would fake a line of the room's message, a name
// of any length) is not a username the relay shows.
bool isUsername(std::string_view name) {
  return !name.empty() && name.size() <= 15 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string usernameMember(const Json& user) {
  std::string name = textMember(user, "username");
  return isUsername(name) ? name : std::string();
}

std::map<std::string, std::string> usernamesIn(const Json& answer) {
  std::map<std::string, std::string> usernames;
  const Json* includes = objectMember(answer, "includes");
  const Json* users = includes ? arrayMember(*includes, "users") : nullptr;
  if (!users) return usernames;
  for (const Json& user : *users) {
    if (!user.is_object()) continue;
    std::string id = textMember(user, "id");
    std::string username = usernameMember(user);
    if (!id.empty() && !username.empty()) usernames[id] = username;
  }
  return usernames;
}

std::string nextTokenIn(const Json& answer) {
  const Json* meta = objectMember(answer, "meta");
  return meta ? textMember(*meta, "next_token") : std::string();
}

template <typename Body, typename Parse>
XChatAnswer<Body> exchange(const TwitterClient& client, const HttpRequest& request, Parse parse,
                           std::string_view what) {
  HttpResult result = sendSigned(client, request);
  XChatAnswer<Body> answer;
  if (!result.response) {
    answer.failure = result.failure;
    return answer;
  }
  const HttpResponse& response = *result.response;
  answer.status = response.status;
  answer.rateLimit = rateLimitOf(response);
  std::string where =
      request.method + " " + redactedUrl(request.url.substr(0, request.url.find('?'))) + ": ";
  answer.failure = where + failedExchangeReason(result);
  long status = response.status;
  if (status == 429) {
    answer.outcome = XChatOutcome::kRateLimited;
  } else if (status == 401 || status == 403) {
    answer.outcome = XChatOutcome::kRefused;
  } else if (status >= 200 && status <= 299) {
    if (std::optional<Body> body = parse(response.body)) {
      answer.outcome = XChatOutcome::kAnswer;
      answer.body = std::move(*body);
      answer.failure.clear();
    } else {
      answer.failure = where + "the answer is not " + std::string(what);
    }
  }
  return answer;
}

}  // namespace

std::string conversationPathId(std::string_view conversationId) {
  std::string id(conversationId);
  for (char& c : id) {
    if (c == ':') c = '-';
  }
  return pathSegment(id);
}

HttpRequest publicKeysRequest(const TwitterClient& client, std::string_view userId,
                              bool withBackupConfig) {
  std::string fields = withBackupConfig ? "identity_public_key_signature,juicebox_config,"
                                          "public_key,public_key_version,signing_public_key"
                                        : "identity_public_key_signature,public_key,"
                                          "public_key_version,signing_public_key";
  return HttpRequest{"GET",
                     client.apiV2Base + "users/" + pathSegment(userId) +
                         "/public_keys?public_key.fields=" + oauthPercentEncode(fields),
                     {},
                     {}};
}

HttpRequest userRequest(const TwitterClient& client, std::string_view userId) {
  return HttpRequest{
      "GET", client.apiV2Base + "users/" + pathSegment(userId) + "?user.fields=username", {}, {}};
}

HttpRequest conversationsRequest(const TwitterClient& client, int maxResults,
                                 std::string_view paginationToken) {
  // Query parameters in name order, as they are signed.
  std::string query = "chat_conversation.fields=" + oauthPercentEncode("id,newest_event_id,type") +
                      "&expansions=" + oauthPercentEncode("member_ids,participant_ids") +
                      "&max_results=" + std::to_string(maxResults);
  if (!paginationToken.empty()) query += "&pagination_token=" + oauthPercentEncode(paginationToken);
  query += "&user.fields=username";
  return HttpRequest{"GET", client.apiV2Base + "chat/conversations?" + query, {}, {}};
}

HttpRequest conversationEventsRequest(const TwitterClient& client, std::string_view conversationId,
                                      int maxResults, std::string_view paginationToken) {
  std::string query =
      "chat_message_event.fields=" +
      oauthPercentEncode("conversation_key_version,created_at,encoded_event,id,sender_id") +
      "&max_results=" + std::to_string(maxResults);
  if (!paginationToken.empty()) query += "&pagination_token=" + oauthPercentEncode(paginationToken);
  return HttpRequest{"GET",
                     client.apiV2Base + "chat/conversations/" + conversationPathId(conversationId) +
                         "/events?" + query,
                     {},
                     {}};
}

std::optional<std::vector<XChatPublicKey>> parsePublicKeys(std::string_view body,
                                                           std::string_view userId) {
  Json answer = parseRepairingJson(body);
  if (!answer.is_object()) return std::nullopt;
  std::vector<XChatPublicKey> keys;
  auto data = answer.find("data");
  if (data == answer.end()) return keys;
  // A list of records; a single record is taken too.
  Json records = data->is_array() ? *data : Json::array({*data});
  for (const Json& record : records) {
    if (!record.is_object()) continue;
    XChatPublicKey key{textMember(record, "user_id"), textMember(record, "public_key"),
                       textMember(record, "signing_public_key"),
                       textMember(record, "identity_public_key_signature"),
                       textMember(record, "public_key_version")};
    if (key.publicKeyVersion.empty()) key.publicKeyVersion = textMember(record, "version");
    if (key.userId.empty()) key.userId = std::string(userId);
    if (key.publicKey.empty() || !isDigits(key.publicKeyVersion, kUint64Digits)) continue;
    keys.push_back(std::move(key));
  }
  return keys;
}

std::optional<XChatConversationsPage> parseConversationsPage(std::string_view body) {
  Json answer = parseRepairingJson(body);
  if (!answer.is_object()) return std::nullopt;
  XChatConversationsPage page;
  if (const Json* data = arrayMember(answer, "data")) {
    for (const Json& item : *data) {
      if (!item.is_object()) continue;
      XChatConversation conversation{textMember(item, "id"), textMember(item, "type"),
                                     textMember(item, "newest_event_id")};
      if (conversation.id.empty()) continue;
      if (!isDigits(conversation.newestEventId, kUint64Digits) ||
          !decimalUint64(conversation.newestEventId)) {
        auto newest = item.find("newest_event_id");
        page.unreadableNewest += newest != item.end() && !newest->is_null();
        conversation.newestEventId.clear();
      }
      page.conversations.push_back(std::move(conversation));
    }
  }
  page.usernames = usernamesIn(answer);
  page.nextToken = nextTokenIn(answer);
  return page;
}

std::optional<XChatEventsPage> parseEventsPage(std::string_view body) {
  Json answer = parseRepairingJson(body);
  if (!answer.is_object()) return std::nullopt;
  XChatEventsPage page;
  if (const Json* data = arrayMember(answer, "data")) {
    for (const Json& item : *data) {
      if (!item.is_object()) {
        ++page.dropped;
        continue;
      }
      XChatEvent event;
      event.id = textMember(item, "id");
      // The name older reference pages give the sequence ID.
      if (event.id.empty()) event.id = textMember(item, "sequence_id");
      std::optional<std::uint64_t> sequence = decimalUint64(event.id);
      if (!sequence) {
        ++page.dropped;
        continue;
      }
      event.sequence = *sequence;
      event.encodedEvent = textMember(item, "encoded_event");
      event.keyVersion = textMember(item, "conversation_key_version");
      event.senderId = textMember(item, "sender_id");
      event.createdAt = textMember(item, "created_at");
      page.events.push_back(std::move(event));
    }
  }
  if (const Json* meta = objectMember(answer, "meta")) {
    if (const Json* keyEvents = arrayMember(*meta, "conversation_key_events")) {
      for (const Json& keyEvent : *keyEvents) {
        if (keyEvent.is_string() && !keyEvent.get_ref<const std::string&>().empty()) {
          page.keyEvents.push_back(keyEvent.get<std::string>());
        }
      }
    }
  }
  page.usernames = usernamesIn(answer);
  page.nextToken = nextTokenIn(answer);
  return page;
}

std::optional<std::string> parseUsername(std::string_view body) {
  Json answer = parseRepairingJson(body);
  if (!answer.is_object()) return std::nullopt;
  const Json* data = objectMember(answer, "data");
  return data ? usernameMember(*data) : std::string();
}

const XChatPublicKey* newestKey(const std::vector<XChatPublicKey>& keys) {
  const XChatPublicKey* newest = nullptr;
  for (const XChatPublicKey& key : keys) {
    if (!newest || decimalLess(newest->publicKeyVersion, key.publicKeyVersion)) newest = &key;
  }
  return newest;
}

XChatAnswer<std::string> fetchUsername(const TwitterClient& client, std::string_view userId) {
  return exchange<std::string>(client, userRequest(client, userId), parseUsername, "a user");
}

XChatAnswer<std::vector<XChatPublicKey>> fetchPublicKeys(const TwitterClient& client,
                                                         std::string_view userId) {
  return exchange<std::vector<XChatPublicKey>>(
      client, publicKeysRequest(client, userId),
      [&](std::string_view body) { return parsePublicKeys(body, userId); }, "a list of keys");
}

XChatAnswer<XChatConversationsPage> fetchConversations(const TwitterClient& client, int maxResults,
                                                       std::string_view paginationToken) {
  return exchange<XChatConversationsPage>(client,
                                          conversationsRequest(client, maxResults, paginationToken),
                                          parseConversationsPage, "a page of conversations");
}

XChatAnswer<XChatEventsPage> fetchConversationEvents(const TwitterClient& client,
                                                     std::string_view conversationId,
                                                     int maxResults,
                                                     std::string_view paginationToken) {
  return exchange<XChatEventsPage>(
      client, conversationEventsRequest(client, conversationId, maxResults, paginationToken),
      parseEventsPage, "a page of events");
}
