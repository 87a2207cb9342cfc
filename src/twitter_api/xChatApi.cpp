#include "twitter_api/xChatApi.h"

#include <nlohmann/json.hpp>

#include "platform/decimalNumber.h"
#include "platform/jsonText.h"
#include "twitter_api/oauthSigner.h"
#include "twitter_api/usernames.h"

namespace {

using Json = nlohmann::ordered_json;

std::string nextTokenIn(const Json& answer) {
  const Json* meta = objectMember(answer, "meta");
  return meta ? textMember(*meta, "next_token") : std::string();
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
  page.usernames = includedUsernames(answer, UsernameRule::kLastChecked);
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
  page.usernames = includedUsernames(answer, UsernameRule::kLastChecked);
  page.nextToken = nextTokenIn(answer);
  return page;
}

std::optional<std::string> parseUsername(std::string_view body) {
  Json answer = parseRepairingJson(body);
  if (!answer.is_object()) return std::nullopt;
  const Json* data = objectMember(answer, "data");
  return data ? checkedUsername(*data) : std::string();
}

const XChatPublicKey* newestKey(const std::vector<XChatPublicKey>& keys) {
  const XChatPublicKey* newest = nullptr;
  for (const XChatPublicKey& key : keys) {
    if (!newest || decimalLess(newest->publicKeyVersion, key.publicKeyVersion)) newest = &key;
  }
  return newest;
}

ApiAnswer<std::string> fetchUsername(const TwitterClient& client, std::string_view userId) {
  return sendApiRequest<std::string>(client, userRequest(client, userId), parseUsername, "a user");
}

ApiAnswer<std::vector<XChatPublicKey>> fetchPublicKeys(const TwitterClient& client,
                                                       std::string_view userId) {
  return sendApiRequest<std::vector<XChatPublicKey>>(
      client, publicKeysRequest(client, userId),
      [&](std::string_view body) { return parsePublicKeys(body, userId); }, "a list of keys");
}

ApiAnswer<XChatConversationsPage> fetchConversations(const TwitterClient& client, int maxResults,
                                                     std::string_view paginationToken) {
  return sendApiRequest<XChatConversationsPage>(
      client, conversationsRequest(client, maxResults, paginationToken), parseConversationsPage,
      "a page of conversations");
}

ApiAnswer<XChatEventsPage> fetchConversationEvents(const TwitterClient& client,
                                                   std::string_view conversationId, int maxResults,
                                                   std::string_view paginationToken) {
  return sendApiRequest<XChatEventsPage>(
      client, conversationEventsRequest(client, conversationId, maxResults, paginationToken),
      parseEventsPage, "a page of events");
}
