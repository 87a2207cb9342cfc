// The stand-ins checked with plain libcurl, and the harness with the built
// relay: a stand-in that accepts what a real server refuses would let relay
// faults through.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakeHomeserver.h"
#include "fakeHttpServer.h"
#include "fakeTwitter.h"
#include "oauthCheck.h"
#include "platform/ownedFd.h"
#include "relayProcess.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kGenerous = 20s;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct CurlAnswer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One easy handle, so consecutive requests may reuse its connection.
class CurlClient {
 public:
  CurlAnswer send(const std::string& method, const std::string& url,
                  const std::vector<std::string>& headers = {}, const std::string& body = "") {
    curl_easy_reset(easy_.get());
    CURL* easy = easy_.get();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    if (method == "POST" || method == "PUT") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (method != "GET" && method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_slist* list = nullptr;
    for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
    std::unique_ptr<curl_slist, SlistDeleter> headerList(list);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    CurlAnswer answer;
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
    answer.code = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
  }

 private:
  std::unique_ptr<CURL, EasyDeleter> easy_{curl_easy_init()};
};

CurlAnswer sendOnce(const std::string& method, const std::string& url,
                    const std::vector<std::string>& headers = {}, const std::string& body = "") {
  return CurlClient().send(method, url, headers, body);
}

void answerOk(const RecordedRequest&, ResponseWriter& writer) { writer.respond(200, "{}"); }

TEST(FakeHttpServerTest, KeptAliveConnectionServesSeveralRequests) {
  FakeHttpServer server(answerOk);
  CurlClient client;
  for (int i = 0; i < 3; ++i) {
    CurlAnswer answer = client.send("POST", server.baseUrl() + "/echo", {}, "body");
    ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
    EXPECT_EQ(answer.status, 200);
  }
  EXPECT_EQ(sendOnce("GET", server.baseUrl() + "/other").status, 200);

  EXPECT_EQ(server.connectionCount(), 2);
  std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].connection, 1);
    EXPECT_EQ(requests[i].sequence, i + 1);
    EXPECT_EQ(requests[i].body, "body");
  }
  EXPECT_EQ(requests[3].connection, 2);
  EXPECT_EQ(requests[3].path, "/other");
}

TEST(FakeHttpServerTest, StopListeningRefusesConnectionsUntilResumedOnTheSamePort) {
  FakeHttpServer server(answerOk);
  std::uint16_t port = server.port();
  ASSERT_EQ(sendOnce("GET", server.baseUrl() + "/").status, 200);

  server.stopListening();
  EXPECT_EQ(sendOnce("GET", server.baseUrl() + "/").code, CURLE_COULDNT_CONNECT);

  server.resumeListening();
  EXPECT_EQ(server.port(), port);
  CurlAnswer answer = sendOnce("GET", server.baseUrl() + "/");
  EXPECT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
  EXPECT_EQ(answer.status, 200);
}

// Reads a stream on its own thread and tells when the first bytes came;
// optionally hangs up right then.
class StreamReader {
 public:
  explicit StreamReader(std::string url, bool hangUpOnFirstBytes = false)
      : hangUp_(hangUpOnFirstBytes) {
    thread_ = std::thread([this, url = std::move(url)] {
      std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
      curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
      curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, onBody);
      curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, this);
      CURLcode code = curl_easy_perform(easy.get());
      std::lock_guard lock(mutex_);
      code_ = code;
      done_ = true;
      changed_.notify_all();
    });
  }
  ~StreamReader() {
    if (thread_.joinable()) thread_.join();
  }

  bool waitForBytes(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !body_.empty() || done_; }) &&
           !body_.empty();
  }
  CURLcode finish() {
    thread_.join();
    return code_;
  }
  std::string body() {
    std::lock_guard lock(mutex_);
    return body_;
  }

 private:
  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* reader = static_cast<StreamReader*>(user);
    std::lock_guard lock(reader->mutex_);
    reader->body_.append(data, size * count);
    reader->changed_.notify_all();
    return reader->hangUp_ ? 0 : size * count;
  }

  const bool hangUp_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string body_;
  CURLcode code_ = CURLE_OK;
  bool done_ = false;
  std::thread thread_;
};

// A client on a plain socket, for what libcurl will not do: wait for the
// 100 Continue, or never read.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port)
      : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval timeout{std::chrono::seconds(kGenerous).count(), 0};
    setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = connect(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  bool send(std::string_view bytes) {
    return connected_ && ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }

  // Reads until `text` has come; false when the connection ends first or
  // nothing comes for the receive time-out.
  bool readUntil(std::string_view text) {
    while (received_.find(text) == std::string::npos) {
      char chunk[4096];
      ssize_t got = recv(socket_.get(), chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      received_.append(chunk, static_cast<size_t>(got));
    }
    return true;
  }

 private:
  OwnedFd socket_;
  bool connected_ = false;
  std::string received_;
};

TEST(FakeHttpServerTest, AnswersExpectContinueBeforeTheBodyIsSent) {
  FakeHttpServer server(answerOk);
  RawClient client(server.port());
  ASSERT_TRUE(client.send(
      "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(client.readUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  ASSERT_TRUE(client.send("hello"));
  ASSERT_TRUE(client.readUntil("HTTP/1.1 200 OK\r\n"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "hello");
  EXPECT_EQ(server.requests()[0].header("expect"), "100-continue");
}

TEST(FakeHttpServerTest, ShutdownEndsAHandlerBlockedWritingToAClientThatDoesNotRead) {
  auto server =
      std::make_unique<FakeHttpServer>([](const RecordedRequest&, ResponseWriter& writer) {
        writer.startChunked(200);
        std::string block(64 * 1024, 'x');
        while (writer.writeChunk(block)) {
        }
      });
  RawClient client(server->port());
  ASSERT_TRUE(client.send("GET /flood HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(server->waitForRequests(1, kGenerous));
  server.reset();
}

TEST(FakeHttpServerTest, HoldEndsWhenTheClientHangsUp) {
  std::promise<HoldEnd> holdEnd;
  FakeHttpServer server([&](const RecordedRequest&, ResponseWriter& writer) {
    writer.startChunked(200);
    writer.writeChunk("first bytes");
    holdEnd.set_value(writer.holdUntil());
  });
  StreamReader reader(server.baseUrl() + "/stream", true);
  EXPECT_EQ(reader.finish(), CURLE_WRITE_ERROR);
  std::future<HoldEnd> ended = holdEnd.get_future();
  ASSERT_EQ(ended.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(ended.get(), HoldEnd::kPeerClosed);
}

TEST(FakeTwitterTest, HeldStreamGoesOnWhenReleased) {
  FakeTwitter twitter;
  twitter.setRejectBadSignatures(false);
  std::string before = tweetRecord("bob", "before", "Tue Mar 05 09:16:00 +0000 2019");
  std::string after = tweetRecord("bob", "after", "Tue Mar 05 09:17:00 +0000 2019");
  twitter.queueStreamAttempts(
      {streamingAttempt({writeRecord(before), holdStream(), writeRecord(after), endStream()})});
  StreamReader reader(twitter.streamEndpoint() + "1.1/user.json");
  ASSERT_TRUE(reader.waitForBytes(kGenerous));
  EXPECT_EQ(reader.body(), before + "\r\n");

  // The record is out before the stream reaches its hold: release it there.
  ASSERT_TRUE(twitter.waitForHeldStreams(1, kGenerous));
  twitter.releaseHeldStreams();
  EXPECT_EQ(reader.finish(), CURLE_OK);
  EXPECT_EQ(reader.body(), before + "\r\n" + after + "\r\n");
}

TEST(FakeTwitterTest, ShutdownEndsAStreamThatIsHeldOrPausing) {
  static const struct {
    const char* name;
    StreamStep blockingStep;
  } cases[] = {{"held", holdStream()}, {"pausing an hour", pauseFor(1h)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto twitter = std::make_unique<FakeTwitter>();
    twitter->setRejectBadSignatures(false);
    twitter->queueStreamAttempts(
        {streamingAttempt({writeRecord(friendsRecord({1, 2})), c.blockingStep, endStream()})});
    StreamReader reader(twitter->streamEndpoint() + "1.1/user.json");
    ASSERT_TRUE(reader.waitForBytes(kGenerous));

    twitter.reset();
    // The body never ended, so the client sees a broken transfer.
    EXPECT_NE(reader.finish(), CURLE_OK);
  }
}

TEST(FakeTwitterTest, StreamScriptPlaysOneEntryPerAttemptThenRefuses) {
  FakeTwitter twitter;
  twitter.setRejectBadSignatures(false);
  std::string dm = dmRecord("alice", "Hi \"there\"\nsecond line", "Tue Mar 05 09:15:00 +0000 2019");
  std::string tweet = tweetRecord("bob", "a tweet", "Tue Mar 05 09:16:00 +0000 2019", 5);
  twitter.queueStreamAttempts({
      refusedAttempt(503),
      streamingAttempt(
          {writeRecord(dm), writeBytes("\r\n"), writeBytes(tweet.substr(0, 20)), dropStream()}),
      streamingAttempt({writeRecord(tweet), endStream()}),
  });
  twitter.setAfterScript(AfterScript::kRefuseWith401);
  std::string url = twitter.streamEndpoint() + "1.1/user.json";

  CurlAnswer refused = sendOnce("GET", url);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("\"code\":130"), std::string::npos) << refused.body;

  CurlAnswer dropped = sendOnce("GET", url);
  EXPECT_EQ(dropped.status, 200);
  EXPECT_NE(dropped.code, CURLE_OK);
  EXPECT_EQ(dropped.body, dm + "\r\n\r\n" + tweet.substr(0, 20));

  CurlAnswer ended = sendOnce("GET", url);
  EXPECT_EQ(ended.code, CURLE_OK) << curl_easy_strerror(ended.code);
  EXPECT_EQ(ended.body, tweet + "\r\n");

  EXPECT_EQ(sendOnce("GET", url).status, 401);
  EXPECT_EQ(twitter.streamAttemptTimes().size(), 4u);

  // A record is one line of JSON with what the relay reads from it.
  auto record = nlohmann::json::parse(dm);
  const auto& message = record.at("direct_message");
  EXPECT_EQ(message.at("text"), "Hi \"there\"\nsecond line");
  EXPECT_EQ(message.at("sender_screen_name"), "alice");
  EXPECT_EQ(message.at("sender").at("screen_name"), "alice");
  EXPECT_EQ(message.at("recipient").at("screen_name"), kOwnerScreenName);
  EXPECT_EQ(message.at("created_at"), "Tue Mar 05 09:15:00 +0000 2019");
  EXPECT_EQ(nlohmann::json::parse(tweet).at("retweet_count"), 5);
}

TEST(FakeHomeserverTest, LoginAnswersOnlyTheConfiguredPassword) {
  FakeHomeserver homeserver;
  const HomeserverAccount& account = homeserver.account();
  static const struct {
    std::string body;
    long status;
    const char* answerHolds;
  } cases[] = {
      {R"({"type":"m.login.password","user":"bot","password":"made-up-matrix-password"})", 200,
       R"({"access_token":"made-up-matrix-access-token","user_id":"@bot:localhost","device_id":"DEV"})"},
      {R"({"type":"m.login.password","user":"bot","password":"wrong"})", 403, "M_FORBIDDEN"},
      {R"({"type":"m.login.password","user":"someone","password":"made-up-matrix-password"})", 403,
       "M_FORBIDDEN"},
      {"user=bot", 400, "M_NOT_JSON"},
  };
  ASSERT_EQ(account.user, "bot");
  for (const auto& c : cases) {
    CurlAnswer answer =
        sendOnce("POST", homeserver.baseUrl() + "/_matrix/client/r0/login", {}, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_NE(answer.body.find(c.answerHolds), std::string::npos) << c.body << "\n" << answer.body;
  }
  EXPECT_EQ(homeserver.loginRequests().size(), std::size(cases));
}

class HomeserverSendTest : public ::testing::Test {
 protected:
  CurlAnswer put(const std::string& txnId, const std::string& body,
                 const std::string& token = "made-up-matrix-access-token") {
    return putWith(client_, txnId, body, token);
  }
  CurlAnswer putWith(CurlClient& client, const std::string& txnId, const std::string& body,
                     const std::string& token = "made-up-matrix-access-token") {
    return client.send("PUT",
                       homeserver_.baseUrl() + "/_matrix/client/r0/rooms/%21wren%3Alocalhost" +
                           "/send/m.room.message/" + txnId,
                       {"Authorization: Bearer " + token}, body);
  }

  FakeHomeserver homeserver_;
  CurlClient client_;
};

TEST_F(HomeserverSendTest, KeepsOneEventPerTransactionId) {
  std::string first = R"({"msgtype":"m.text","body":"first"})";
  EXPECT_EQ(put("t1", first).body, R"({"event_id":"$1"})");
  EXPECT_EQ(put("t1", first).body, R"({"event_id":"$1"})");
  EXPECT_EQ(put("t2", R"({"msgtype":"m.text","body":"second"})").body, R"({"event_id":"$2"})");

  std::vector<DeliveredEvent> events = homeserver_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].txnId, "t1");
  EXPECT_EQ(events[0].roomId, "!wren:localhost");
  EXPECT_EQ(events[0].body, "first");
  EXPECT_EQ(events[0].msgtype, "m.text");
  EXPECT_EQ(events[1].body, "second");
  EXPECT_EQ(homeserver_.sendAttempts(), 3);
  EXPECT_EQ(homeserver_.connectionCount(), 1);
}

TEST_F(HomeserverSendTest, RefusesAWrongTokenAndPlaysScriptedFaultsFirst) {
  CurlAnswer wrongToken = put("t1", R"({"body":"x"})", "not-the-token");
  EXPECT_EQ(wrongToken.status, 401);
  EXPECT_NE(wrongToken.body.find("M_UNKNOWN_TOKEN"), std::string::npos);

  homeserver_.queueSendAnswers(
      {answerWith(429, R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":50})"), droppedAnswer()});
  EXPECT_EQ(put("t2", R"({"body":"x"})").status, 429);
  // On a fresh connection: libcurl silently repeats a request once when a
  // reused connection closes without an answer.
  CurlClient fresh;
  EXPECT_EQ(putWith(fresh, "t2", R"({"body":"x"})").code, CURLE_GOT_NOTHING);
  EXPECT_EQ(put("t2", R"({"body":"x"})").body, R"({"event_id":"$1"})");

  EXPECT_EQ(homeserver_.events().size(), 1u);
  EXPECT_EQ(homeserver_.sendAttempts(), 4);
}

TEST_F(HomeserverSendTest, ADropOnAReusedConnectionIsRepeatedByLibcurl) {
  ASSERT_EQ(put("t1", R"({"body":"x"})").status, 200);
  homeserver_.queueSendAnswers({droppedAnswer()});
  EXPECT_EQ(put("t2", R"({"body":"y"})").body, R"({"event_id":"$2"})");
  EXPECT_EQ(homeserver_.sendAttempts(), 3);
  EXPECT_EQ(homeserver_.connectionCount(), 2);
}

TEST_F(HomeserverSendTest, ExpiresTokensOnDemandOrAfterSomeSends) {
  auto login = [&] {
    CurlAnswer answer = sendOnce(
        "POST", homeserver_.baseUrl() + "/_matrix/client/r0/login", {},
        R"({"type":"m.login.password","user":"bot","password":"made-up-matrix-password","device_id":"D1"})");
    return nlohmann::json::parse(answer.body);
  };
  homeserver_.expireTokenAfter(1, false);
  EXPECT_EQ(put("t1", R"({"body":"x"})").status, 200);
  CurlAnswer expired = put("t2", R"({"body":"y"})");
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(nlohmann::json::parse(expired.body).at("soft_logout"), false);

  nlohmann::json answer = login();
  std::string fresh = answer.at("access_token");
  EXPECT_EQ(fresh, "made-up-matrix-access-token-1");
  EXPECT_EQ(answer.at("device_id"), "D1");
  EXPECT_EQ(put("t2", R"({"body":"y"})", fresh).status, 200);

  homeserver_.expireToken(true);
  expired = put("t3", R"({"body":"z"})", fresh);
  EXPECT_EQ(nlohmann::json::parse(expired.body).at("soft_logout"), true);
  EXPECT_EQ(login().at("access_token"), homeserver_.currentToken());
  EXPECT_EQ(homeserver_.loginDeviceIds(), (std::vector<std::string>{"D1", "D1"}));

  homeserver_.changePassword("new");
  EXPECT_NE(login().dump().find("M_FORBIDDEN"), std::string::npos);
}

TEST_F(HomeserverSendTest, ScopesTransactionIdsToTheDeviceAsMatrixServersDo) {
  auto loginAs = [&](const std::string& device) {
    std::string body =
        R"({"type":"m.login.password","user":"bot","password":"made-up-matrix-password")";
    if (!device.empty()) body += R"(,"device_id":")" + device + "\"";
    CurlAnswer answer =
        sendOnce("POST", homeserver_.baseUrl() + "/_matrix/client/v3/login", {}, body + "}");
    return nlohmann::json::parse(answer.body).at("device_id").get<std::string>();
  };
  EXPECT_EQ(loginAs(""), "DEV");
  EXPECT_EQ(put("t1", R"({"body":"x"})").body, R"({"event_id":"$1"})");
  // A login without a device makes a new one: the same txnId is a new event.
  EXPECT_EQ(loginAs(""), "DEV2");
  EXPECT_EQ(put("t1", R"({"body":"x"})").body, R"({"event_id":"$2"})");
  // Back on the first device, the txnId is known there.
  EXPECT_EQ(loginAs("DEV"), "DEV");
  EXPECT_EQ(put("t1", R"({"body":"x"})").body, R"({"event_id":"$1"})");
  EXPECT_EQ(homeserver_.events().size(), 2u);
  EXPECT_EQ(homeserver_.events()[1].deviceId, "DEV2");
}

TEST_F(HomeserverSendTest, AnswersWhoamiAndCanServeOnlyV3) {
  std::string whoami = homeserver_.baseUrl() + "/_matrix/client/r0/account/whoami";
  CurlAnswer answer =
      client_.send("GET", whoami, {"Authorization: Bearer made-up-matrix-access-token"}, "");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(nlohmann::json::parse(answer.body).at("user_id"), "@bot:localhost");
  EXPECT_EQ(client_.send("GET", whoami, {"Authorization: Bearer other"}, "").status, 401);
  EXPECT_EQ(client_.send("GET", whoami, {}, "").status, 401);

  homeserver_.serveOnlyV3();
  answer = put("t1", R"({"body":"x"})");
  EXPECT_EQ(answer.status, 404);
  EXPECT_NE(answer.body.find("M_UNRECOGNIZED"), std::string::npos);
  answer = client_.send(
      "PUT",
      homeserver_.baseUrl() + "/_matrix/client/v3/rooms/%21wren%3Alocalhost/send/m.room.message/t1",
      {"Authorization: Bearer made-up-matrix-access-token"}, R"({"body":"x"})");
  EXPECT_EQ(answer.body, R"({"event_id":"$1"})");
  EXPECT_EQ(homeserver_.whoamiRequests().size(), 3u);
}

TEST_F(HomeserverSendTest, CanReflectTheRequestHeaders) {
  homeserver_.reflectRequestHeaders();
  nlohmann::json answer = nlohmann::json::parse(put("t1", R"({"body":"x"})").body);
  EXPECT_EQ(answer.at("event_id"), "$1");
  EXPECT_EQ(answer.at("request_headers").at("Authorization"), "Bearer made-up-matrix-access-token");
}

// RFC 5849 section 3.4.1.1: the example request and its signature base string.
TEST(OAuthCheckTest, BaseStringMatchesTheRfc5849Example) {
  OAuthPairs parameters = formPairs("b5=%3D%253D&a3=a&c%40=&a2=r%20b");
  for (auto& pair : formPairs("c2&a3=2+q")) parameters.push_back(pair);
  for (auto& pair : OAuthPairs{{"oauth_consumer_key", "9djdj82h48djs9d2"},
                               {"oauth_token", "kkk9d7dh3k39sjv7"},
                               {"oauth_signature_method", "HMAC-SHA1"},
                               {"oauth_timestamp", "137131201"},
                               {"oauth_nonce", "7d8f3e4a"}}) {
    parameters.push_back(pair);
  }
  EXPECT_EQ(oauthBaseString("POST", "http://example.com/request", parameters),
            "POST&http%3A%2F%2Fexample.com%2Frequest&a2%3Dr%2520b%26a3%3D2%2520q"
            "%26a3%3Da%26b5%3D%253D%25253D%26c%2540%3D%26c2%3D%26oauth_consumer_"
            "key%3D9djdj82h48djs9d2%26oauth_nonce%3D7d8f3e4a%26oauth_signature_m"
            "ethod%3DHMAC-SHA1%26oauth_timestamp%3D137131201%26oauth_token%3Dkkk"
            "9d7dh3k39sjv7");
}

// RFC 5849 section 1.2: the photo request signed with the example credentials.
TEST(OAuthCheckTest, SignatureMatchesTheRfc5849Example) {
  std::string baseString = oauthBaseString("GET", "http://photos.example.net/photos",
                                           {{"file", "vacation.jpg"},
                                            {"size", "original"},
                                            {"oauth_consumer_key", "dpf43f3p2l4k3l03"},
                                            {"oauth_token", "nnch734d00sl2jdk"},
                                            {"oauth_signature_method", "HMAC-SHA1"},
                                            {"oauth_timestamp", "137131202"},
                                            {"oauth_nonce", "chapoH"}});
  EXPECT_EQ(oauthSignature(baseString, "kd94hf93k423kf44", "pfkkdhi9sl3r4s00"),
            "MdpQcU8iPSUjWoN/UDMsK2sui9I=");
}

// The Authorization parameters in header order, values percent-encoded.
using HeaderParameters = std::vector<std::pair<std::string, std::string>>;

std::string nonceOf(size_t bytes) {
  std::string raw(bytes, '\xFB');
  std::string text(4 * ((bytes + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                  reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(bytes));
  return text;
}

// Signs GET verify_credentials by RFC 5849's rules, spelled out here.
HeaderParameters signedAccountRequest(const FakeTwitter& twitter, const std::string& timestamp) {
  const TwitterKeys& keys = twitter.keys();
  std::string nonce = nonceOf(32);
  std::string address = twitter.apiEndpoint() + "1.1/account/verify_credentials.json";
  std::string parameters =
      "include_email=true&oauth_consumer_key=" + oauthEncode(keys.consumerKey) +
      "&oauth_nonce=" + oauthEncode(nonce) +
      "&oauth_signature_method=HMAC-SHA1&oauth_timestamp=" + timestamp +
      "&oauth_token=" + oauthEncode(keys.accessToken) + "&oauth_version=1.0&skip_status=true";
  std::string baseString = "GET&" + oauthEncode(address) + "&" + oauthEncode(parameters);
  std::string key = oauthEncode(keys.consumerSecret) + "&" + oauthEncode(keys.accessTokenSecret);
  return {{"oauth_consumer_key", oauthEncode(keys.consumerKey)},
          {"oauth_nonce", oauthEncode(nonce)},
          {"oauth_signature", oauthEncode(hmacSha1Base64(key, baseString))},
          {"oauth_signature_method", "HMAC-SHA1"},
          {"oauth_timestamp", timestamp},
          {"oauth_token", oauthEncode(keys.accessToken)},
          {"oauth_version", "1.0"}};
}

std::string joined(const HeaderParameters& parameters, const std::string& separator) {
  std::string header = "OAuth ";
  for (const auto& [name, value] : parameters) {
    if (header.size() > 6) header += separator;
    header += name + "=\"" + value + "\"";
  }
  return header;
}

std::string secondsNow(std::chrono::seconds offset = 0s) {
  auto now = std::chrono::system_clock::now().time_since_epoch() + offset;
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

void setValue(HeaderParameters& parameters, const std::string& name, std::string value) {
  for (auto& parameter : parameters) {
    if (parameter.first == name) parameter.second = std::move(value);
  }
}

TEST(OAuthCheckTest, AcceptsOnlyAHeaderSignedByTheRules) {
  using Tamper = std::function<void(HeaderParameters&, std::string&)>;
  static const struct {
    const char* change;
    Tamper tamper;
    const char* problem;  // empty: the check passes
  } cases[] = {
      {"none", [](HeaderParameters&, std::string&) {}, ""},
      {"one signature character",
       [](HeaderParameters& p, std::string&) {
         std::string& signature = p[2].second;
         signature[0] = signature[0] == 'A' ? 'B' : 'A';
       },
       "signature"},
      {"the order", [](HeaderParameters& p, std::string&) { std::swap(p[0], p[1]); }, "parameters"},
      {"no version", [](HeaderParameters& p, std::string&) { p.pop_back(); }, "parameters"},
      {"a realm",
       [](HeaderParameters& p, std::string&) {
         p.insert(p.begin(), {"realm", "x"});
       },
       "parameters"},
      {"the nonce left unencoded",
       [](HeaderParameters& p, std::string&) { setValue(p, "oauth_nonce", nonceOf(32)); },
       "percent-encoded"},
      {"a 16-byte nonce",
       [](HeaderParameters& p, std::string&) {
         setValue(p, "oauth_nonce", oauthEncode(nonceOf(16)));
       },
       "32 bytes"},
      {"a time stamp an hour old",
       [](HeaderParameters& p, std::string&) { setValue(p, "oauth_timestamp", secondsNow(-1h)); },
       "five minutes"},
      {"another consumer key",
       [](HeaderParameters& p, std::string&) { setValue(p, "oauth_consumer_key", "someone"); },
       "consumer key"},
      {"commas without spaces", [](HeaderParameters&, std::string& s) { s = ","; }, "name="},
  };
  FakeTwitter twitter;
  std::string url = twitter.apiEndpoint() +
                    "1.1/account/verify_credentials.json?include_email=true&skip_status=true";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    HeaderParameters parameters = signedAccountRequest(twitter, secondsNow());
    std::string separator = ", ";
    c.tamper(parameters, separator);
    std::string header = joined(parameters, separator);
    CurlAnswer answer = sendOnce("GET", url, {"Authorization: " + header});

    ASSERT_TRUE(twitter.waitForApiRequests(i + 1, kGenerous));
    OAuthCheck check = twitter.apiRequests()[i].oauth;
    bool passes = std::string_view(c.problem).empty();
    EXPECT_EQ(check.passed, passes) << c.change << "\n" << header << "\n" << check.problem;
    EXPECT_NE(check.problem.find(c.problem), std::string::npos) << c.change << "\n"
                                                                << check.problem;
    EXPECT_EQ(answer.status, passes ? 200 : 401) << c.change;
    if (passes) {
      EXPECT_EQ(nlohmann::json::parse(answer.body).at("screen_name"), kOwnerScreenName);
    }
  }
}

TEST(RelayProcessTest, RelayLogsInToTheStandInHomeserver) {
  FakeHomeserver homeserver;
  FakeTwitter twitter;
  TempDir dir;
  writeMatrixConfig(dir, matrixSettingsFor(homeserver));
  writeTwitterConfig(dir, twitterSettingsFor(twitter));
  RelayProcess relay(dir.path());

  ASSERT_TRUE(relay.waitForStdout("------twitter------", kGenerous)) << relay.stdoutText();
  std::vector<RecordedRequest> logins = homeserver.loginRequests();
  ASSERT_EQ(logins.size(), 1u);
  auto login = nlohmann::json::parse(logins[0].body);
  EXPECT_EQ(login.at("user"), homeserver.account().user);
  EXPECT_EQ(login.at("password"), homeserver.account().password);
  EXPECT_NE(relay.stdoutText().find("matrix token: "), std::string::npos);

  relay.signal(SIGINT);
  ASSERT_TRUE(relay.waitExit(kGenerous).has_value());
  for (const std::string& console : {relay.stdoutText(), relay.stderrText()}) {
    expectNoSecrets(console,
                    {homeserver.account().password, homeserver.account().accessToken,
                     twitter.keys().consumerSecret, twitter.keys().accessTokenSecret},
                    "the relay's console");
  }
}

TEST(RelayProcessTest, ReportsTheSignalThatEndedTheRelay) {
  // A homeserver that never answers the login keeps the relay waiting.
  FakeHttpServer silent([](const RecordedRequest&, ResponseWriter& writer) { writer.holdUntil(); });
  TempDir dir;
  writeMatrixConfig(dir, {silent.baseUrl(), "bot", "made-up-password", "!wren:localhost"});
  RelayProcess relay(dir.path());
  ASSERT_TRUE(silent.waitForRequests(1, kGenerous));

  relay.signal(SIGKILL);
  std::optional<ProcessEnd> end = relay.waitExit(kGenerous);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->termSignal, SIGKILL);
  EXPECT_EQ(end->exitCode, -1);
  EXPECT_NE(relay.stdoutText().find("------matrix------"), std::string::npos);
}

TEST(ExpectNoSecretsTest, FindsASecretAsItIsOrPercentEncoded) {
  static const struct {
    const char* text;
    bool clean;
  } cases[] = {{"token: ********", true},
               {"token: s3cret/+key", false},
               {"GET /x?k=s3cret%2F%2Bkey", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(holdsNoSecret(c.text, {"s3cret/+key"})), c.clean) << c.text;
  }
}

}  // namespace
