/*
 * Checks the URLs built for X Chat requests and the structures parsed from X's answers, without
 * sending anything. The request tests compare whole URLs, so the field lists, their order and
 * their escaping are all pinned. The parsing tests share one rule: an answer whose top level is
 * not an object gives nullopt, while unusable entries inside a readable answer are left out and
 * the rest is kept. Events and conversations pages also count IDs they could not read.
 */
#include <gtest/gtest.h>

#include "twitter_api/xChatApi.h"

namespace {

// The base ends in a slash and the request paths are appended to it. No credentials are set, as
// the tests look only at the method and the URL.
TwitterClient client() {
  TwitterClient c;
  c.apiV2Base = "http://127.0.0.1:9/2/";
  return c;
}

// The colon of a listed ID becomes a hyphen, and other reserved characters are percent-encoded.
// The dots of ".." are encoded as well, though they are ordinary URL characters, because a bare
// ".." segment would mean the parent path.
TEST(XChatApi, ConversationIdsTakeTheirPathForm) {
  static const struct {
    const char* listed;
    const char* inPath;
  } cases[] = {
      {"1000:2001", "1000-2001"}, {"1000-2001", "1000-2001"}, {"2001", "2001"}, {"g42", "g42"},
      {"a/b", "a%2Fb"},           {"..", "%2E%2E"},
  };
  for (const auto& c : cases) EXPECT_EQ(conversationPathId(c.listed), c.inPath) << c.listed;
}

TEST(XChatApi, RequestsAskForWhatTheIntakeReads) {
  // The ID goes in with its colon and must come out in path form. The space in the token has to
  // become %20, and the commas between field names %2C.
  HttpRequest events = conversationEventsRequest(client(), "1000:2001", 100, "tok en");
  EXPECT_EQ(events.method, "GET");
  EXPECT_EQ(events.url,
            "http://127.0.0.1:9/2/chat/conversations/1000-2001/events?chat_message_event.fields="
            "conversation_key_version%2Ccreated_at%2Cencoded_event%2Cid%2Csender_id&max_results="
            "100&pagination_token=tok%20en");
  // With an empty token the URL has no pagination_token at all, which is how the first page is
  // asked for.
  HttpRequest list = conversationsRequest(client(), 50, {});
  EXPECT_EQ(list.url,
            "http://127.0.0.1:9/2/chat/conversations?chat_conversation.fields="
            "id%2Cnewest_event_id%2Ctype&expansions=member_ids%2Cparticipant_ids&max_results=50&"
            "user.fields=username");
  EXPECT_EQ(publicKeysRequest(client(), "1000").url,
            "http://127.0.0.1:9/2/users/1000/public_keys?public_key.fields="
            "identity_public_key_signature%2Cpublic_key%2Cpublic_key_version%2Csigning_public_key");
  // X sends the backup configuration only when it is named.
  EXPECT_EQ(publicKeysRequest(client(), "1000", true).url,
            "http://127.0.0.1:9/2/users/1000/public_keys?public_key.fields="
            "identity_public_key_signature%2Cjuicebox_config%2Cpublic_key%2Cpublic_key_version%2C"
            "signing_public_key");
}

TEST(XChatApi, AnEventsPageKeepsEventsKeyEventsAndToken) {
  // Two of the four entries survive: "not digits" is no sequence number and "junk" is no object.
  // The key events likewise lose the number 7 and the empty string, which leaves "S0VZ".
  std::optional<XChatEventsPage> page = parseEventsPage(R"({
    "data":[{"id":"300","encoded_event":"QUJD","sender_id":"2001","created_at":"2026-12-21T09:00:00.000Z"},
            {"id":"not digits","encoded_event":"eA=="},
            {"id":299,"encoded_event":"REVG"},
            "junk"],
    "meta":{"result_count":3,"next_token":"next","conversation_key_events":["S0VZ",7,""]},
    "includes":{"users":[{"id":"2001","username":"alice"}]}})");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->events.size(), 2u);
  EXPECT_EQ(page->events[0].sequence, 300u);
  EXPECT_EQ(page->events[0].encodedEvent, "QUJD");
  EXPECT_EQ(page->events[0].senderId, "2001");
  EXPECT_EQ(page->events[0].createdAt, "2026-12-21T09:00:00.000Z");
  // The ID came as the JSON number 299 and is kept as text.
  EXPECT_EQ(page->events[1].id, "299");
  EXPECT_EQ(page->keyEvents, std::vector<std::string>{"S0VZ"});
  EXPECT_EQ(page->nextToken, "next");
  EXPECT_EQ(page->usernames.at("2001"), "alice");
  // A field that X did not send reads as an empty string, not as an error.
  EXPECT_EQ(page->events[0].keyVersion, "");

  // "sequence_id" stands in for a missing "id"; "id" wins when both are there.
  std::optional<XChatEventsPage> older = parseEventsPage(R"({"data":[
    {"sequence_id":"301","encoded_event":"QUJD","conversation_key_version":"1766"},
    {"id":"303","sequence_id":"302","encoded_event":"QUJD"}]})");
  ASSERT_TRUE(older);
  ASSERT_EQ(older->events.size(), 2u);
  EXPECT_EQ(older->events[0].sequence, 301u);
  EXPECT_EQ(older->events[0].keyVersion, "1766");
  EXPECT_EQ(older->events[1].sequence, 303u);
  // Only an unreadable answer gives nullopt. An empty object is a valid page with no events, so a
  // caller can tell a bad answer from a quiet conversation.
  EXPECT_FALSE(parseEventsPage("[1]"));
  EXPECT_FALSE(parseEventsPage("not json"));
  ASSERT_TRUE(parseEventsPage("{}"));
  EXPECT_TRUE(parseEventsPage("{}")->events.empty());
}

TEST(XChatApi, AConversationsPageKeepsIdsTypesAndNewestEvents) {
  // The third entry has no ID and is left out. The second has an unusable newest event but stays
  // in the list, since its ID and type are still good.
  std::optional<XChatConversationsPage> page = parseConversationsPage(R"({
    "data":[{"id":"1000-2001","type":"direct","newest_event_id":"300"},
            {"id":"g42","type":"group","newest_event_id":"abc"},
            {"type":"direct"}],
    "includes":{"users":[{"id":"2001","username":"alice"},{"id":"2002"}]},
    "meta":{"has_more":true,"next_token":"n2"}})");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->conversations.size(), 2u);
  EXPECT_EQ(page->conversations[0].newestEventId, "300");
  EXPECT_EQ(page->conversations[1].type, "group");
  EXPECT_EQ(page->conversations[1].newestEventId, "");  // not digits: unknown
  // User 2002 came without a username and gets no entry, not an empty one.
  EXPECT_EQ(page->usernames.size(), 1u);
  EXPECT_EQ(page->nextToken, "n2");
}

// What the pages leave out is counted, so that the poll can say so.
TEST(XChatApi, PagesCountTheIdsThatAreNotNumbers) {
  // The first ID of the second row is 2 to the power 64, one more than a 64-bit unsigned number
  // holds, so it is dropped rather than wrapped to 0. With "-1", "x", the entry without an ID and
  // the bare 7 that makes five dropped. The entry with sequence_id 8 is kept even without an
  // encoded_event.
  static const struct {
    const char* events;
    size_t kept, dropped;
  } eventCases[] = {
      {R"({"data":[{"id":"7","encoded_event":"QQ=="}]})", 1, 0},
      {R"({"data":[{"id":"18446744073709551616"},{"id":"-1"},{"id":"x"},{"encoded_event":"QQ=="},7,{"sequence_id":"8"}]})",
       1, 5},
  };
  for (const auto& c : eventCases) {
    std::optional<XChatEventsPage> page = parseEventsPage(c.events);
    ASSERT_TRUE(page) << c.events;
    EXPECT_EQ(page->events.size(), c.kept) << c.events;
    EXPECT_EQ(page->dropped, c.dropped) << c.events;
  }
  // A newest event ID that is missing or null is simply absent and not counted. Only one that is
  // present but unusable counts: too large, "7a", or an object.
  static const struct {
    const char* conversations;
    size_t unreadable;
  } listingCases[] = {
      {R"({"data":[{"id":"g1","newest_event_id":"7"},{"id":"g2"},{"id":"g3","newest_event_id":null}]})",
       0},
      {R"({"data":[{"id":"g1","newest_event_id":"99999999999999999999"},{"id":"g2","newest_event_id":"7a"},{"id":"g3","newest_event_id":{}}]})",
       3},
  };
  for (const auto& c : listingCases) {
    std::optional<XChatConversationsPage> page = parseConversationsPage(c.conversations);
    ASSERT_TRUE(page) << c.conversations;
    EXPECT_EQ(page->unreadableNewest, c.unreadable) << c.conversations;
    // An unreadable ID must come out empty, never as a partial number such as the 7 of "7a".
    for (const XChatConversation& conversation : page->conversations) {
      EXPECT_TRUE(conversation.newestEventId.empty() || conversation.newestEventId == "7");
    }
  }
}

TEST(XChatApi, PublicKeysAreAListAndVersionsCompareAsNumbers) {
  // C is dropped for its version "x1", which is no number, and D for its missing public_key. A
  // missing signing key alone does not drop an entry, as the single key further down shows.
  std::optional<std::vector<XChatPublicKey>> keys = parsePublicKeys(R"({"data":[
      {"public_key":"A","signing_public_key":"sA","identity_public_key_signature":"iA","public_key_version":"999"},
      {"public_key":"B","signing_public_key":"sB","public_key_version":"1000"},
      {"public_key":"C","public_key_version":"x1"},
      {"signing_public_key":"sD","public_key_version":"5"}]})",
                                                                    "2001");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].userId, "2001");
  EXPECT_EQ((*keys)[0].identityPublicKeySignature, "iA");
  // This has to be an ASSERT, because the next check dereferences the pointer, and newestKey gives
  // null for an empty list.
  ASSERT_NE(newestKey(*keys), nullptr);
  EXPECT_EQ(newestKey(*keys)->publicKey, "B");  // 1000 > 999 though "1000" < "999" as text
  EXPECT_EQ(newestKey({}), nullptr);
  // The data member may also be one object instead of an array; it is read as a list of one.
  std::optional<std::vector<XChatPublicKey>> single =
      parsePublicKeys(R"({"data":{"public_key":"A","public_key_version":"1"}})", "7");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->size(), 1u);
}

TEST(XChatApi, AUserAnswerNamesTheUsername) {
  // An answer without a user gives "", while one that is not an object gives nullopt, so an
  // unknown user and an unreadable answer stay apart.
  EXPECT_EQ(parseUsername(R"({"data":{"id":"2003","username":"carol"}})"), "carol");
  EXPECT_EQ(parseUsername(R"({"errors":[{"detail":"Could not find user"}]})"), "");
  EXPECT_EQ(parseUsername("[]"), std::nullopt);
  EXPECT_EQ(userRequest(client(), "2003").url,
            "http://127.0.0.1:9/2/users/2003?user.fields=username");
}

// A username that is not in X's alphabet could fake a line of the room's
// message or make an event of any size: it is not kept, and the relay shows
// the user ID instead.
TEST(XChatApi, OnlyUsernamesInXsAlphabetAreKept) {
  // Fifteen characters are the longest name kept and sixteen are refused. The escapes stand in raw
  // strings, so the JSON parser decodes them and the check sees the real control characters.
  static const struct {
    const char* username;  // as JSON
    const char* kept;
  } cases[] = {
      {R"("alice")", "alice"},
      {R"("Under_Score_15c")", "Under_Score_15c"},
      {R"("fifteen_letters")", "fifteen_letters"},
      {R"("sixteen_letters_")", ""},
      {R"("evil\u001b[2J")", ""},
      {R"("bell\u0007")", ""},
      {R"("two\r\n[NEW DM] - at Mon")", ""},
      {R"("caf\u00e9")", ""},
      {R"("with space")", ""},
      {R"("")", ""},
      {R"({"name":"x"})", ""},
  };
  for (const auto& c : cases) {
    // The same user object goes through the single-user answer and the conversations listing, so
    // both paths are held to one rule.
    std::string user = std::string(R"({"id":"2001","username":)") + c.username + "}";
    EXPECT_EQ(parseUsername(R"({"data":)" + user + "}"), c.kept) << c.username;
    std::optional<XChatConversationsPage> page =
        parseConversationsPage(R"({"data":[],"includes":{"users":[)" + user + "]}}");
    ASSERT_TRUE(page) << c.username;
    // A refused name has no entry in the map. Reading that as "" lets one expected column serve
    // both parsers.
    EXPECT_EQ(page->usernames.count("2001") ? page->usernames.at("2001") : "", c.kept)
        << c.username;
  }
}

}  // namespace
