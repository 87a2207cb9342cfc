#include <gtest/gtest.h>

#include <regex>

#include "fakeHomeserver.h"
#include "matrix.h"
#include "outputCapture.h"
#include "relayProcess.h"

using namespace std::chrono_literals;

namespace {

const char* kCreatedAt = "Mon Dec 21 09:00:00 +0000 2026";

// Points the relay's Matrix settings at a fresh stand-in homeserver and
// captures the console while a test forwards messages in this process.
class MatrixForwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    matrixConfig = {"!wren:localhost", homeserver.account().user, homeserver.account().password,
                    homeserver.baseUrl()};
    matrixToken = {};
    matrixToken.AccessToken = homeserver.account().accessToken;
  }
  void TearDown() override {
    std::vector<std::string> secrets{homeserver.account().password,
                                     homeserver.account().accessToken};
    expectNoSecrets(out.text(), secrets, "standard output");
    expectNoSecrets(err.text(), secrets, "standard error");
    matrixConfig = {};
    matrixToken = {};
  }

  static std::string txnIdOf(const RecordedRequest& request) {
    return request.path.substr(request.path.rfind('/') + 1);
  }
  std::vector<RecordedRequest> sends() const {
    std::vector<RecordedRequest> found;
    for (const RecordedRequest& r : homeserver.requests()) {
      if (r.method == "PUT") found.push_back(r);
    }
    return found;
  }

  FakeHomeserver homeserver;
  OutputCapture out{STDOUT_FILENO};
  OutputCapture err{STDERR_FILENO};
};

TEST_F(MatrixForwarding, SendsOneEventAndEchoesIt) {
  matrixSendMsg("alice", "hi \"there\"\nsecond line", kCreatedAt);

  std::vector<RecordedRequest> put = sends();
  ASSERT_EQ(put.size(), 1u);
  std::string txnId = txnIdOf(put[0]);
  EXPECT_TRUE(std::regex_match(txnId, std::regex("0|[1-9][0-9]{0,18}"))) << txnId;
  EXPECT_EQ(put[0].target, "/_matrix/client/r0/rooms/!wren:localhost/send/m.room.message/" + txnId);
  EXPECT_EQ(put[0].header("Content-Type"), "application/json");
  EXPECT_EQ(put[0].header("Authorization"), "Bearer " + homeserver.account().accessToken);
  EXPECT_EQ(put[0].body,
            "{\n\t\t\"body\":\"[NEW DM] - at Mon Dec 21 09:00:00 +0000 2026\\n@alice: hi "
            "\\\"there\\\"\\nsecond line\",\n\t\t\"msgtype\":\"m.text\"\n\t}");

  ASSERT_TRUE(homeserver.waitForEvents(1, 5s));
  DeliveredEvent event = homeserver.events()[0];
  EXPECT_EQ(event.body,
            "[NEW DM] - at Mon Dec 21 09:00:00 +0000 2026\n@alice: hi \"there\"\nsecond line");
  EXPECT_EQ(event.msgtype, "m.text");
  std::string answer = event.request.body.empty() ? "" : R"({"event_id":")" + event.eventId + "\"}";
  EXPECT_EQ(out.text(), "\x1b[32;1m" + txnId + "\n\x1b[0m" + answer + "\n" + kCreatedAt +
                            "\nreceived DM sent to Matrix: \x1b[32;1mhi \"there\"\nsecond line\n"
                            "\x1b[0m");
  EXPECT_EQ(err.text(), "");
}

TEST_F(MatrixForwarding, RepeatsAPassingFaultWithTheSameTransaction) {
  static const struct {
    const char* fault;
    ScriptedAnswer answer;
  } cases[] = {
      {"429 with retry_after_ms",
       answerWith(429,
                  R"({"errcode":"M_LIMIT_EXCEEDED","error":"slow down","retry_after_ms":20})")},
      {"503", answerWith(503, R"({"errcode":"M_UNKNOWN","error":"busy"})")},
      {"dropped connection", droppedAnswer()},
  };
  for (const auto& c : cases) {
    size_t before = sends().size();
    size_t eventsBefore = homeserver.events().size();
    homeserver.queueSendAnswers({c.answer});
    matrixSendMsg("bob", c.fault, kCreatedAt);

    std::vector<RecordedRequest> put = sends();
    ASSERT_EQ(put.size(), before + 2) << c.fault;
    EXPECT_EQ(txnIdOf(put[before]), txnIdOf(put[before + 1])) << c.fault;
    EXPECT_EQ(put[before].body, put[before + 1].body) << c.fault;
    ASSERT_EQ(homeserver.events().size(), eventsBefore + 1) << c.fault;
    EXPECT_EQ(homeserver.events().back().body,
              std::string("[NEW DM] - at ") + kCreatedAt + "\n@bob: " + c.fault);
  }
  // Failed answers are logged (libcurl itself resends over a fresh connection
  // when a reused one turns out dead); each message is echoed once.
  std::string log = err.text();
  EXPECT_NE(log.find("status 429; trying again in 20 ms"), std::string::npos) << log;
  EXPECT_NE(log.find("status 503; trying again in 1000 ms"), std::string::npos) << log;
  std::string console = out.text();
  size_t echoes = 0;
  for (size_t at = 0; (at = console.find("received DM sent to Matrix: ", at)) != std::string::npos;
       ++at) {
    ++echoes;
  }
  EXPECT_EQ(echoes, 3u) << console;
}

TEST_F(MatrixForwarding, ReusesOneKeptAliveConnection) {
  for (int i = 0; i < 4; ++i) matrixSendMsg("carol", "message " + std::to_string(i), kCreatedAt);
  ASSERT_TRUE(homeserver.waitForEvents(4, 5s));
  EXPECT_EQ(homeserver.connectionCount(), 1);
  std::vector<DeliveredEvent> events = homeserver.events();
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_NE(events[i].body.find("@carol: message " + std::to_string(i)), std::string::npos);
  }
}

TEST_F(MatrixForwarding, EmptyTokenStillSendsWithoutAuthorization) {
  matrixToken.AccessToken.clear();
  matrixSendMsg("dave", "no token", kCreatedAt);
  std::vector<RecordedRequest> put = sends();
  ASSERT_EQ(put.size(), 1u);
  EXPECT_FALSE(put[0].hasHeader("Authorization"));
  EXPECT_EQ(put[0].query, "");
  // The homeserver's refusal is shown like any answer, then the usual lines.
  std::string console = out.text();
  EXPECT_NE(console.find("M_MISSING_TOKEN"), std::string::npos) << console;
  EXPECT_NE(console.find(std::string(kCreatedAt) + "\nreceived DM sent to Matrix: "),
            std::string::npos)
      << console;
}

TEST_F(MatrixForwarding, AnAddressThatCannotBeFormedSendsNothing) {
  matrixConfig.RoomId = "room with spaces";
  matrixSendMsg("erin", "lost?", kCreatedAt);
  EXPECT_EQ(sends().size(), 0u);
  std::string log = err.text();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("PUT " + homeserver.baseUrl() + "/_matrix/client/r0/rooms/room with spaces"),
            std::string::npos)
      << log;
  EXPECT_EQ(out.text().find("received DM"), std::string::npos);
}

TEST_F(MatrixForwarding, GivesUpAfterTheLastWaitAndReturnsTheLastResult) {
  const RetryWaits quick{{1ms, 1ms, 1ms}, 5ms};
  HttpRequest request{"PUT",
                      homeserver.baseUrl() + "/_matrix/client/r0/rooms/!r/send/m.room.message/7",
                      {"Content-Type: application/json",
                       "Authorization: Bearer " + homeserver.account().accessToken},
                      "{}"};

  homeserver.queueSendAnswers({answerWith(502, "{}"), answerWith(500, "{}"), answerWith(599, "{}"),
                               answerWith(504, "{\"last\":1}")});
  HttpResult result = sendWithRetries(request, quick);
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->status, 504);
  EXPECT_EQ(result.response->body, "{\"last\":1}");
  EXPECT_EQ(homeserver.sendAttempts(), 4);

  homeserver.queueSendAnswers({answerWith(404, "{}"), answerWith(503, "{}")});
  EXPECT_EQ(sendWithRetries(request, quick).response->status, 404);
  EXPECT_EQ(homeserver.sendAttempts(), 5);

  // A retry_after_ms beyond the longest wait is cut down to it.
  homeserver.queueSendAnswers({answerWith(429, R"({"retry_after_ms":3600000})")});
  EXPECT_EQ(sendWithRetries(request, quick).response->status, 200);
  EXPECT_NE(err.text().find("status 429; trying again in 5 ms"), std::string::npos) << err.text();

  homeserver.stopListening();
  result = sendWithRetries(request, quick);
  EXPECT_FALSE(result.response);
  EXPECT_NE(result.failure.find("PUT " + request.url + ": "), std::string::npos) << result.failure;
}

TEST(MatrixLogin, KeepsTheAnswerWhateverItsStatus) {
  static const struct {
    const char* name;
    std::optional<ScriptedAnswer> answer;
    const char* password;
    MatrixToken expected;
  } cases[] = {
      {"accepted",
       std::nullopt,
       "made-up-matrix-password",
       {"made-up-matrix-access-token", "", "@bot:localhost", "DEV"}},
      {"refused", std::nullopt, "wrong", {}},
      {"html error page",
       answerWith(502, "<html>Bad gateway</html>", {{"Content-Type", "text/html"}}),
       "made-up-matrix-password",
       {}},
      {"server member",
       answerWith(200, R"({"access_token":"t","server":"m.org"})"),
       "x",
       {"t", "m.org", "", ""}},
  };
  for (const auto& c : cases) {
    FakeHomeserver homeserver;
    if (c.answer) homeserver.overrideLoginAnswer(*c.answer);
    matrixConfig = {"!r", "bot", c.password, homeserver.baseUrl()};
    matrixToken = {};
    OutputCapture out(STDOUT_FILENO);
    loginMatrix();
    EXPECT_EQ(out.text(), "") << c.name;
    EXPECT_EQ(matrixToken.AccessToken, c.expected.AccessToken) << c.name;
    EXPECT_EQ(matrixToken.Server, c.expected.Server) << c.name;
    EXPECT_EQ(matrixToken.UserId, c.expected.UserId) << c.name;
    EXPECT_EQ(matrixToken.DeviceId, c.expected.DeviceId) << c.name;
    ASSERT_EQ(homeserver.loginRequests().size(), 1u) << c.name;
    RecordedRequest login = homeserver.loginRequests()[0];
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.target, "/_matrix/client/r0/login");
    EXPECT_EQ(login.header("Content-Type"), "application/json");
    EXPECT_EQ(login.body, loginRequestBody(matrixConfig));
  }
  matrixConfig = {};
  matrixToken = {};
}

}  // namespace
