// The X Chat API v2 wire (docs/x-chat.md): the requests for a user's public
// keys, the conversation list and one conversation's events, their lenient
// reading, and the fetch* functions that send them and read the answers
// (twitter_api/apiAnswer.h). Pure but for the fetch* functions; safe from
// any thread. Knows nothing of the Matrix side.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/httpClient.h"
#include "twitter_api/apiAnswer.h"
#include "twitter_api/twitterClient.h"

// One entry of 2/users/{id}/public_keys: what the XDK needs to trust a
// member's signatures.
struct XChatPublicKey {
  std::string userId;
  std::string publicKey;  // the identity key, base64 SPKI
  std::string signingPublicKey;
  std::string identityPublicKeySignature;
  std::string publicKeyVersion;  // digits
};

struct XChatConversation {
  std::string id;             // as listed: "A-B", "A:B", "B" or "g..."
  std::string type;           // "direct", "group", or what else X names
  std::string newestEventId;  // digits; empty when not given
};

struct XChatConversationsPage {
  std::vector<XChatConversation> conversations;  // most recently active first
  std::map<std::string, std::string> usernames;  // by user ID, from includes.users
  std::string nextToken;                         // empty on the last page
  size_t unreadableNewest = 0;  // newest_event_ids given but not 64-bit numbers (then cleared)
};

struct XChatEvent {
  std::string id;  // the sequence ID, digits: "id", else "sequence_id"
  std::uint64_t sequence = 0;
  std::string encodedEvent;  // base64 Thrift MessageEvent
  std::string keyVersion;    // conversation_key_version; empty: not end-to-end encrypted
  std::string senderId;      // empty when not given
  std::string createdAt;     // ISO 8601 as given; empty when not given
};

struct XChatEventsPage {
  std::vector<XChatEvent> events;                // newest first
  std::vector<std::string> keyEvents;            // meta.conversation_key_events
  std::map<std::string, std::string> usernames;  // by user ID, when the answer has users
  std::string nextToken;
  size_t dropped = 0;  // entries left out: their ID is not a 64-bit number
};

// The path form of a conversation ID: ":" becomes "-", and the result one
// path segment.
std::string conversationPathId(std::string_view conversationId);

// The fields the intake reads; with `withBackupConfig` (for the account's
// own record) "juicebox_config" too, which X sends only when asked.
HttpRequest publicKeysRequest(const TwitterClient& client, std::string_view userId,
                              bool withBackupConfig = false);
HttpRequest conversationsRequest(const TwitterClient& client, int maxResults,
                                 std::string_view paginationToken);
HttpRequest conversationEventsRequest(const TwitterClient& client, std::string_view conversationId,
                                      int maxResults, std::string_view paginationToken);

// GET 2/users/{id} for the username, when no listing named the user.
HttpRequest userRequest(const TwitterClient& client, std::string_view userId);

// The decoders take whatever the body holds; nullopt only when it is not a
// JSON object. Entries without their needed members are left out.
std::optional<std::vector<XChatPublicKey>> parsePublicKeys(std::string_view body,
                                                           std::string_view userId);
std::optional<XChatConversationsPage> parseConversationsPage(std::string_view body);
std::optional<XChatEventsPage> parseEventsPage(std::string_view body);
// The username of 2/users/{id}'s answer; empty when it names none in X's
// username alphabet (letters, digits, "_", at most 15), as in the listings.
std::optional<std::string> parseUsername(std::string_view body);

// The key of the highest version among `keys` (versions compare as numbers),
// or nullptr when there is none.
const XChatPublicKey* newestKey(const std::vector<XChatPublicKey>& keys);

ApiAnswer<std::string> fetchUsername(const TwitterClient& client, std::string_view userId);
ApiAnswer<std::vector<XChatPublicKey>> fetchPublicKeys(const TwitterClient& client,
                                                       std::string_view userId);
ApiAnswer<XChatConversationsPage> fetchConversations(const TwitterClient& client, int maxResults,
                                                     std::string_view paginationToken);
ApiAnswer<XChatEventsPage> fetchConversationEvents(const TwitterClient& client,
                                                   std::string_view conversationId, int maxResults,
                                                   std::string_view paginationToken);
