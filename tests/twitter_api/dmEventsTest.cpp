/*
 * Checks the direct message requests of the X API v2 and the reading of their answers, all without
 * a network. The address dmEventsRequest() builds is compared whole and then signed, because an
 * OAuth 1.0a signature covers every query parameter and so depends on the exact fields asked for.
 * Answers go to parseDmEventsPage() as literal text, which shows how senders are joined to events,
 * what is dropped or repaired, and which bodies are no page. The rate limit tests feed headers to
 * rateLimitOf(), where a spent day's window overrides the short one. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include "twitter_api/accountRequest.h"
#include "twitter_api/dmEvents.h"
#include "twitter_api/oauthSigner.h"

namespace {

// Only the base address is set, which is all that building a request needs here; signing takes its
// credentials separately. The base ends in a slash, and the path is joined straight to it.
TwitterClient clientFor(std::string apiV2Base) {
  TwitterClient client;
  client.apiV2Base = std::move(apiV2Base);
  return client;
}

TEST(DmEventsRequest, AsksForMessagesWithTheirSendersAndEncodesCommas) {
  TwitterClient client = clientFor("https://api.twitter.com/2/");
  // Commas inside a value are sent as %2C. An empty page token adds no parameter at all, so the
  // first page's address ends at max_results.
  EXPECT_EQ(dmEventsRequest(client, 10, "").url,
            "https://api.twitter.com/2/dm_events?dm_event.fields="
            "id%2Ctext%2Cevent_type%2Ccreated_at%2Csender_id%2Cdm_conversation_id"
            "&event_types=MessageCreate&expansions=sender_id&user.fields=username%2Cname"
            "&max_results=10");
  // Cutting off the length of the address without a token leaves just what the token adds, which
  // works only while the token comes last. The space becomes %20, not "+", as OAuth's
  // percent-encoding demands.
  EXPECT_EQ(
      dmEventsRequest(client, 100, "a b/c").url.substr(dmEventsRequest(client, 100, "").url.size()),
      "&pagination_token=a%20b%2Fc");
  EXPECT_EQ(
      usersMeRequest(client).url,
      "https://api.twitter.com/2/users/me?user.fields=created_at%2Clocation%2Cusername%2Cname");
  EXPECT_EQ(dmEventsRequest(client, 10, "").method, "GET");
}

// The signature covers the method, the address and all parameters, so a change to the requested
// fields needs a newly computed expected value. The order of the parameters does not matter, as
// OAuth sorts them before signing.
TEST(DmEventsRequest, SignsAsThePublishedCommaVectorDoes) {
  // Not published by X: computed with oauthlib's RFC 5849 functions and
  // cross-checked with a plain HMAC-SHA1, using the credentials, nonce and
  // time stamp of Twitter's "Creating a signature" example.
  OAuthCredentials credentials{"xvz1evFS4wEEPTGEFPHBog",
                               "kAcSOqF21Fu85e7zjz7ZN2U4ZRhfV3WpwPAoE3Z7kBw",
                               "370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb",
                               "LswwdoUaIvS8ltyTt5jkRh4J50vUPVVHtR2YPi5kE"};
  TwitterClient client = clientFor("https://api.twitter.com/2/");
  // The vector asks for 50 events on a later page.
  HttpRequest request = dmEventsRequest(client, 50, "18LAA581J5II7LA00C00ZZZZ");
  // The nonce and the time stamp are passed in, which makes the signature repeatable.
  std::optional<std::string> header =
      authorizationHeader(credentials, request.method, request.url,
                          "kYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg", "1318622958");
  ASSERT_TRUE(header);
  // The signature is base64 and percent-encoded in the header, so its "+" and its final "=" appear
  // as %2B and %3D.
  EXPECT_NE(header->find("oauth_signature=\"fEY361ftay1QJxDvW3Ko%2BpMxgvE%3D\""), std::string::npos)
      << *header;
}

// Three events cover a full message, a join event and a message whose ID is a JSON number. Keys
// the parser does not know, such as attachments and something_new, must not disturb it.
TEST(DmEventsPage, ReadsEventsSendersAndTheNextToken) {
  std::optional<DmEventsPage> page = parseDmEventsPage(R"({
    "data": [
      {"id": "1582838535082020868", "event_type": "MessageCreate", "text": "newest",
       "sender_id": "2244994945", "created_at": "2022-10-19T20:58:00.000Z",
       "dm_conversation_id": "1001-2244994945", "attachments": {"media_keys": []}},
      {"id": "1582838535082020000", "event_type": "ParticipantsJoin",
       "sender_id": "99", "created_at": "2022-10-19T20:00:00.000Z"},
      {"id": 1582838535082010000, "event_type": "MessageCreate", "text": "unknown sender",
       "sender_id": "77"}
    ],
    "includes": {"users": [{"id": "2244994945", "username": "alice", "name": "Alice"},
                           {"id": "99", "username": "bob"}]},
    "meta": {"result_count": 3, "next_token": "18LAA581J5II7LA00C00ZZZZ"},
    "something_new": true})");
  ASSERT_TRUE(page);
  // The join event is kept as well: the parser labels events and leaves the filtering to its
  // caller.
  ASSERT_EQ(page->events.size(), 3u);
  const DmEvent& first = page->events[0];
  EXPECT_EQ(first.id, "1582838535082020868");
  // This ID is above 2^53, about 9.0e15, so passing through a double would change its last digits.
  // It has to be read as a 64-bit integer.
  EXPECT_EQ(first.number, 1582838535082020868ULL);
  EXPECT_EQ(first.eventType, "MessageCreate");
  EXPECT_EQ(first.text, "newest");
  EXPECT_EQ(first.senderId, "2244994945");
  EXPECT_EQ(first.senderUsername, "alice");
  EXPECT_EQ(first.createdAt, "2022-10-19T20:58:00.000Z");
  EXPECT_EQ(page->events[1].eventType, "ParticipantsJoin");
  EXPECT_EQ(page->events[1].senderUsername, "bob");
  // The ID came as a number and is given back as the same digits in a string.
  EXPECT_EQ(page->events[2].id, "1582838535082010000");
  EXPECT_EQ(page->events[2].senderId, "77");
  // User 77 is not among the included users, so the name stays empty while the ID is kept.
  EXPECT_EQ(page->events[2].senderUsername, "");
  EXPECT_EQ(page->nextToken, "18LAA581J5II7LA00C00ZZZZ");
}

// A part that is missing or of the wrong type counts as empty, and the rest of the page is still
// read. Only a body that is no JSON object is refused.
TEST(DmEventsPage, IsLenientAboutWhatIsMissingOrOdd) {
  static const struct {
    const char* body;
    size_t events;
    const char* firstSender;  // username of the first event
  } cases[] = {
      {R"({"meta":{"result_count":0}})", 0, ""},
      {R"({})", 0, ""},
      {R"({"data":"nonsense","includes":[],"meta":[]})", 0, ""},
      // Events without a usable ID cannot be placed against the cursor.
      {R"({"data":[{"event_type":"MessageCreate"},{"id":"x1"},{"id":"-5"},7,null]})", 0, ""},
      // No sender_id: the sender is never guessed, even when the expansion
      // names one user only (that is usually the account itself).
      {R"({"data":[{"id":"5","text":"t"}],"includes":{"users":[{"id":"9","username":"carol"}]}})",
       1, ""},
      // No sender_id and several users: the sender stays unknown.
      {R"({"data":[{"id":"5"}],"includes":{"users":[{"id":"9","username":"c"},{"id":"8"}]}})", 1,
       ""},
      // Bad UTF-8 from the wire is repaired rather than the page refused.
      {"{\"data\":[{\"id\":\"5\",\"text\":\"caf\xe9\",\"sender_id\":\"9\"}],"
       "\"includes\":{\"users\":[{\"id\":\"9\",\"username\":\"dave\"}]}}",
       1, "dave"},
      // So is a raw control byte inside a string, which JSON text must escape.
      {"{\"data\":[{\"id\":\"5\",\"text\":\"a\x01\tb\",\"sender_id\":\"9\"}],"
       "\"includes\":{\"users\":[{\"id\":\"9\",\"username\":\"dave\"}]}}",
       1, "dave"},
  };
  for (const auto& c : cases) {
    std::optional<DmEventsPage> page = parseDmEventsPage(c.body);
    ASSERT_TRUE(page) << c.body;
    ASSERT_EQ(page->events.size(), c.events) << c.body;
    // A page without events has no first one to look at.
    if (c.events > 0) {
      EXPECT_EQ(page->events[0].senderUsername, c.firstSender) << c.body;
    }
    EXPECT_EQ(page->nextToken, "") << c.body;
  }
  // An empty object above is a page with no events; these are no page at all. The last is cut off
  // in the middle, and what was read up to there is not handed out.
  for (const char* notAPage : {"", "[]", "null", "\"data\"", "{\"data\":["}) {
    EXPECT_FALSE(parseDmEventsPage(notAPage)) << notAPage;
  }
}

// One bad text must not cost the other events of its page.
TEST(DmEventsPage, RepairsRawControlBytesInsteadOfRefusingThePage) {
  std::optional<DmEventsPage> page = parseDmEventsPage(
      "{\"data\":[{\"id\":\"6\",\"text\":\"ok\",\"sender_id\":\"9\"},"
      "{\"id\":\"5\",\"text\":\"bell\x07\nend\",\"sender_id\":\"9\"}]}");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->events.size(), 2u);
  EXPECT_EQ(page->events[0].text, "ok");
  // The bell and the line feed each become U+FFFD, which is EF BF BD in UTF-8. The literal is
  // split before "end" because a hex escape takes every hex digit that follows, and the "e" would
  // be read as part of it.
  EXPECT_EQ(page->events[1].text,
            "bell\xEF\xBF\xBD\xEF\xBF\xBD"
            "end");
}

// The type decides when there is one: MessageCreate is a message even without text, and
// ParticipantsJoin is none even with it. Text counts only when the type is missing or null.
TEST(DmEventsPage, AMessageIsAMessageCreateOrAnUntypedEventWithText) {
  static const struct {
    const char* event;
    bool isMessage;
  } cases[] = {
      {R"({"id":"5","event_type":"MessageCreate","text":"hi"})", true},
      {R"({"id":"5","event_type":"MessageCreate"})", true},
      {R"({"id":"5","text":"hi"})", true},
      {R"({"id":"5","event_type":null,"text":"hi"})", true},
      {R"({"id":"5"})", false},
      {R"({"id":"5","event_type":"ParticipantsJoin","text":"hi"})", false},
  };
  for (const auto& c : cases) {
    std::optional<DmEventsPage> page =
        parseDmEventsPage(std::string(R"({"data":[)") + c.event + "]}");
    // Both conditions guard the access to events[0] below.
    ASSERT_TRUE(page && page->events.size() == 1) << c.event;
    EXPECT_EQ(page->events[0].isMessage, c.isMessage) << c.event;
  }
}

TEST(DmEventsRateLimit, ReadsTheHeaderNumbers) {
  HttpResponse response;
  response.headers = {{"x-rate-limit-limit", "15"},
                      {"x-rate-limit-remaining", "0"},
                      {"x-rate-limit-reset", "1766307600"}};
  RateLimit limit = rateLimitOf(response);
  EXPECT_EQ(limit.remaining, 0);
  EXPECT_EQ(limit.resetAt, 1766307600);
  // Replaces all the headers, so the reset is now missing and the remaining count is not a number.
  // Both must come back absent, not as 0 or as the earlier values.
  response.headers = {{"x-rate-limit-remaining", "lots"}};
  limit = rateLimitOf(response);
  EXPECT_FALSE(limit.remaining);
  EXPECT_FALSE(limit.resetAt);
}

// In the first case the short window has 3 requests left and the day's has none, so the result is
// 0 left until 80000. In the second both are spent and the day's 50000 wins, since a request at
// 1000 would still meet the spent day. The last case has no short window at all.
TEST(DmEventsRateLimit, ASpentDayWindowWaitsForItsOwnReset) {
  static const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::int64_t> remaining;
    std::optional<std::int64_t> resetAt;
  } cases[] = {
      {{{"x-rate-limit-remaining", "3"},
        {"x-rate-limit-reset", "1000"},
        {"x-user-limit-24hour-remaining", "0"},
        {"x-user-limit-24hour-reset", "80000"}},
       0,
       80000},
      {{{"x-rate-limit-remaining", "0"},
        {"x-rate-limit-reset", "1000"},
        {"x-app-limit-24hour-remaining", "0"},
        {"x-app-limit-24hour-reset", "50000"}},
       0,
       50000},
      // A day's window with requests left changes nothing.
      {{{"x-rate-limit-remaining", "3"},
        {"x-rate-limit-reset", "1000"},
        {"x-user-limit-24hour-remaining", "9"},
        {"x-user-limit-24hour-reset", "80000"}},
       3,
       1000},
      {{{"x-user-limit-24hour-remaining", "0"}, {"x-user-limit-24hour-reset", "80000"}}, 0, 80000},
  };
  for (const auto& c : cases) {
    HttpResponse response;
    for (const auto& [name, value] : c.headers) response.headers.emplace_back(name, value);
    RateLimit limit = rateLimitOf(response);
    EXPECT_EQ(limit.remaining, c.remaining) << c.headers.back().first;
    EXPECT_EQ(limit.resetAt, c.resetAt) << c.headers.back().first;
  }
}

}  // namespace
