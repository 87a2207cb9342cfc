#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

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
  void SetUp() override { pointMatrixSettingsAt(homeserver); }
  void TearDown() override {
    // Every token the stand-in issues begins with the account's token.
    std::vector<std::string> secrets{homeserver.account().password,
                                     homeserver.account().accessToken};
    expectNoSecrets(out.text(), secrets, "standard output");
    expectNoSecrets(err.text(), secrets, "standard error");
    clearMatrixSettings();
  }

  // The log lines written since `from` characters of standard error.
  std::vector<std::string> logLinesSince(size_t from) const {
    std::vector<std::string> lines;
    std::string log = err.text().substr(from);
    for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos;
         start = end + 1) {
      // "YYYY/MM/DD hh:mm:ss " comes first.
      lines.push_back(log.substr(start + 20, end - start - 20));
    }
    return lines;
  }
  std::string sendLinePrefix(const RecordedRequest& put) const {
    return "PUT " + homeserver.baseUrl() + put.target + ": ";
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

  // Fresh for every test, as main's is for every run.
  MatrixSession session;
  FakeHomeserver homeserver;
  OutputCapture out{STDOUT_FILENO};
  OutputCapture err{STDERR_FILENO};
};

TEST_F(MatrixForwarding, SendsOneEventAndEchoesIt) {
  matrixSendMsg(session, "alice", "hi \"there\"\nsecond line", kCreatedAt);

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
    matrixSendMsg(session, "bob", c.fault, kCreatedAt);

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
  for (int i = 0; i < 4; ++i)
    matrixSendMsg(session, "carol", "message " + std::to_string(i), kCreatedAt);
  ASSERT_TRUE(homeserver.waitForEvents(4, 5s));
  EXPECT_EQ(homeserver.connectionCount(), 1);
  std::vector<DeliveredEvent> events = homeserver.events();
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_NE(events[i].body.find("@carol: message " + std::to_string(i)), std::string::npos);
  }
}

TEST_F(MatrixForwarding, EmptyTokenStillSendsWithoutAuthorization) {
  // The login a missing token leads to is refused here, so the first answer stays.
  matrixConfig.Password = "not the password";
  matrixToken.AccessToken.clear();
  EXPECT_EQ(matrixSendMsg(session, "dave", "no token", kCreatedAt), ForwardResult::kHeld);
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
  EXPECT_EQ(homeserver.loginRequests().size(), 1u);
  std::string login = "POST " + homeserver.baseUrl() + "/_matrix/client/r0/login: ";
  EXPECT_EQ(
      logLinesSince(0),
      (std::vector<std::string>{
          sendLinePrefix(put[0]) + "status 401 M_MISSING_TOKEN; logging in again",
          login + "status 403 M_FORBIDDEN; no new access token, and no other login for a "
                  "minute",
          sendLinePrefix(put[0]) + "status 401 M_MISSING_TOKEN; the message was not delivered",
      }));
}

TEST_F(MatrixForwarding, AnAddressThatCannotBeFormedSendsNothing) {
  matrixConfig.Server = homeserver.baseUrl() + "/a path with spaces";
  matrixSendMsg(session, "erin", "lost?", kCreatedAt);
  EXPECT_EQ(sends().size(), 0u);
  std::string log = err.text();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("PUT " + homeserver.baseUrl() +
                     "/a path with spaces/_matrix/client/r0/rooms/!wren:localhost/send/"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("; the message was not delivered\n"), std::string::npos) << log;
  EXPECT_EQ(out.text().find("received DM"), std::string::npos);
}

TEST_F(MatrixForwarding, TheRoomIdStaysOnePathSegment) {
  static const struct {
    const char* roomId;
    const char* segment;
  } cases[] = {
      {"!abc:example.org", "!abc:example.org"},
      {"#alias:example.org", "%23alias:example.org"},
      {"!r?access_token=x&y", "!r%3Faccess_token=x&y"},
      {"../../login", "..%2F..%2Flogin"},
      {"room with spaces", "room%20with%20spaces"},
  };
  int txnId = 0;
  for (const auto& c : cases) {
    matrixConfig.RoomId = c.roomId;
    std::string given = "t" + std::to_string(++txnId);
    EXPECT_EQ(matrixSendMsg(session, "frank", c.roomId, kCreatedAt, given),
              ForwardResult::kDelivered)
        << c.roomId;
    RecordedRequest put = sends().back();
    EXPECT_EQ(put.target, std::string("/_matrix/client/r0/rooms/") + c.segment +
                              "/send/m.room.message/" + given)
        << c.roomId;
    EXPECT_EQ(homeserver.events().back().roomId, c.roomId);
  }
  EXPECT_EQ(err.text(), "");
}

TEST_F(MatrixForwarding, AFinalRefusalIsLoggedAsNotDelivered) {
  // The room or the account at fault holds the message; the message itself
  // at fault gives it up.
  static const struct {
    ScriptedAnswer answer;
    const char* logged;
    ForwardResult result;
  } cases[] = {
      {answerWith(403, R"({"errcode":"M_FORBIDDEN","error":"not in the room"})"),
       "status 403 M_FORBIDDEN", ForwardResult::kHeld},
      {answerWith(404, R"({"errcode":"M_NOT_FOUND","error":"no such room"})"),
       "status 404 M_NOT_FOUND", ForwardResult::kHeld},
      {answerWith(401, R"({"errcode":"M_FORBIDDEN\u001b]0;x","error":"odd"})"), "status 401",
       ForwardResult::kHeld},
      {answerWith(413, R"({"errcode":"M_TOO_LARGE","error":"too big"})"), "status 413 M_TOO_LARGE",
       ForwardResult::kFinalFailure},
      {answerWith(400, R"({"errcode":"M_BAD_JSON","error":"bad"})"), "status 400 M_BAD_JSON",
       ForwardResult::kFinalFailure},
      {answerWith(403, R"({"errcode":"M_TOO_LARGE","error":"too big"})"), "status 403 M_TOO_LARGE",
       ForwardResult::kFinalFailure},
  };
  for (const auto& c : cases) {
    size_t logged = err.text().size();
    size_t shown = out.text().size();
    homeserver.queueSendAnswers({c.answer});
    EXPECT_EQ(matrixSendMsg(session, "gina", "refused", kCreatedAt), c.result) << c.logged;
    RecordedRequest put = sends().back();
    EXPECT_EQ(logLinesSince(logged), (std::vector<std::string>{sendLinePrefix(put) + c.logged +
                                                               "; the message was not delivered"}));
    // The echo is as for any answer.
    EXPECT_EQ(out.text().substr(shown),
              "\x1b[32;1m" + txnIdOf(put) + "\n\x1b[0m" + c.answer.body + "\n" + kCreatedAt +
                  "\nreceived DM sent to Matrix: \x1b[32;1mrefused\n\x1b[0m");
  }
  EXPECT_TRUE(homeserver.loginRequests().empty());
}

TEST_F(MatrixForwarding, LogsInAgainWhenTheTokenDiesAndRepeatsTheSameRequest) {
  for (bool softLogout : {true, false}) {
    loginMatrix(session);
    std::string oldToken = matrixToken.AccessToken;
    size_t logins = homeserver.loginRequests().size();
    size_t logged = err.text().size();
    homeserver.expireToken(softLogout);

    EXPECT_EQ(matrixSendMsg(session, "hal", "after expiry", kCreatedAt), ForwardResult::kDelivered);
    std::vector<RecordedRequest> put = sends();
    ASSERT_GE(put.size(), 2u);
    const RecordedRequest& refused = put[put.size() - 2];
    const RecordedRequest& repeated = put.back();
    EXPECT_EQ(refused.header("Authorization"), "Bearer " + oldToken);
    EXPECT_EQ(repeated.header("Authorization"), "Bearer " + homeserver.currentToken());
    EXPECT_NE(homeserver.currentToken(), oldToken);
    EXPECT_EQ(repeated.target, refused.target);
    EXPECT_EQ(repeated.body, refused.body);
    EXPECT_EQ(matrixToken.AccessToken, homeserver.currentToken());
    EXPECT_EQ(homeserver.loginRequests().size(), logins + 1);
    // The device the last login's answer named is kept, soft logout or not.
    EXPECT_EQ(homeserver.loginRequests().back().body, loginRequestBody(matrixConfig, "DEV"));
    EXPECT_EQ(logLinesSince(logged),
              (std::vector<std::string>{sendLinePrefix(refused) +
                                        "status 401 M_UNKNOWN_TOKEN; logging in again"}))
        << softLogout;
    EXPECT_EQ(homeserver.events().back().txnId, txnIdOf(refused));

    // The new token serves the next forward at once.
    size_t before = sends().size();
    EXPECT_EQ(matrixSendMsg(session, "hal", "next", kCreatedAt), ForwardResult::kDelivered);
    EXPECT_EQ(sends().size(), before + 1);
  }
  EXPECT_EQ(homeserver.events().size(), 4u);
  std::string console = out.text();
  EXPECT_EQ(console.find("M_UNKNOWN_TOKEN"), std::string::npos) << console;
}

TEST_F(MatrixForwarding, AStartUpWithoutTokenIsRecoveredAtTheFirstForward) {
  matrixToken = {};
  EXPECT_EQ(matrixSendMsg(session, "ian", "late token", kCreatedAt), ForwardResult::kDelivered);
  std::vector<RecordedRequest> put = sends();
  ASSERT_EQ(put.size(), 2u);
  EXPECT_FALSE(put[0].hasHeader("Authorization"));
  EXPECT_EQ(put[1].header("Authorization"), "Bearer " + homeserver.currentToken());
  EXPECT_EQ(homeserver.events().size(), 1u);
}

TEST_F(MatrixForwarding, ARefusedLoginPausesLoginsAndTheMessageIsGivenUp) {
  session.loginPacing.pause = 300ms;
  HomeserverAccount account = homeserver.account();
  FakeHttpServer elsewhere([](const RecordedRequest&, ResponseWriter& writer) {
    writer.respond(200, R"({"access_token":"from-elsewhere"})");
  });
  std::string login = "POST " + homeserver.baseUrl() + "/_matrix/client/r0/login: ";
  const struct {
    const char* name;
    ScriptedAnswer answer;
    std::string logged;
  } cases[] = {
      {"wrong password", answerWith(403, R"({"errcode":"M_FORBIDDEN","error":"Invalid password"})"),
       login + "status 403 M_FORBIDDEN"},
      {"rate-limited", answerWith(429, R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":9})"),
       login + "status 429 M_LIMIT_EXCEEDED"},
      {"token with CR LF", answerWith(200, R"({"access_token":"x\r\nX-Injected: 1"})"),
       login + "status 200, the access token in the answer is not 1 to 4,096 visible ASCII "
               "characters"},
      {"redirect to another port",
       redirectTo(307, elsewhere.baseUrl() + "/_matrix/client/r0/login"),
       login + "status 307, redirect to another origin not followed"},
  };
  for (const auto& c : cases) {
    homeserver.expireToken(true);
    homeserver.queueLoginAnswers({c.answer});
    size_t logins = homeserver.loginRequests().size();
    size_t logged = err.text().size();

    EXPECT_EQ(matrixSendMsg(session, "jo", "given up", kCreatedAt), ForwardResult::kHeld) << c.name;
    RecordedRequest put = sends().back();
    EXPECT_EQ(homeserver.loginRequests().size(), logins + 1) << c.name;
    EXPECT_EQ(logLinesSince(logged),
              (std::vector<std::string>{
                  sendLinePrefix(put) + "status 401 M_UNKNOWN_TOKEN; logging in again",
                  c.logged + "; no new access token, and no other login for a minute",
                  sendLinePrefix(put) + "status 401 M_UNKNOWN_TOKEN; the message was not delivered",
              }))
        << c.name;
    EXPECT_NE(out.text().find("received DM sent to Matrix: \x1b[32;1mgiven up"), std::string::npos);

    // Within the pause the next forward does not log in.
    logged = err.text().size();
    EXPECT_EQ(matrixSendMsg(session, "jo", "paced", kCreatedAt), ForwardResult::kHeld) << c.name;
    put = sends().back();
    EXPECT_EQ(homeserver.loginRequests().size(), logins + 1) << c.name;
    EXPECT_EQ(logLinesSince(logged),
              (std::vector<std::string>{
                  sendLinePrefix(put) + "status 401 M_UNKNOWN_TOKEN; not logging in again within "
                                        "a minute of a failed login",
                  sendLinePrefix(put) + "status 401 M_UNKNOWN_TOKEN; the message was not delivered",
              }))
        << c.name;

    // After it, a forward logs in again and gets through.
    std::this_thread::sleep_for(session.loginPacing.pause);
    EXPECT_EQ(matrixSendMsg(session, "jo", "through", kCreatedAt), ForwardResult::kDelivered)
        << c.name;
    EXPECT_EQ(homeserver.loginRequests().size(), logins + 2) << c.name;
    EXPECT_EQ(matrixToken.AccessToken, homeserver.currentToken());
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  expectNoSecrets(err.text(), {account.password, "from-elsewhere"}, "standard error");
}

TEST_F(MatrixForwarding, AtMostOneLoginPerForward) {
  homeserver.queueSendAnswers(
      {answerWith(401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"gone","soft_logout":true})"),
       answerWith(401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"gone again"})")});
  EXPECT_EQ(matrixSendMsg(session, "kim", "twice refused", kCreatedAt), ForwardResult::kHeld);
  EXPECT_EQ(sends().size(), 2u);
  EXPECT_EQ(homeserver.loginRequests().size(), 1u);

  // A 401 that a login cannot cure leads to none.
  matrixToken.AccessToken = homeserver.currentToken();
  homeserver.queueSendAnswers({answerWith(401, R"({"errcode":"M_MISSING_TOKEN"})"),
                               answerWith(401, R"({"errcode":"M_FORBIDDEN"})")});
  EXPECT_EQ(matrixSendMsg(session, "kim", "missing?", kCreatedAt), ForwardResult::kHeld);
  EXPECT_EQ(matrixSendMsg(session, "kim", "forbidden", kCreatedAt), ForwardResult::kHeld);
  EXPECT_EQ(homeserver.loginRequests().size(), 1u);
  EXPECT_EQ(sends().size(), 4u);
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
    MatrixSession session;
    loginMatrix(session);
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

TEST(MatrixLogin, KeepsOnlyAUsableToken) {
  static const struct {
    const char* name;
    std::string token;
    bool kept;
  } cases[] = {
      {"CR LF and a header", "abc\r\nX-Injected: 1", false},
      {"a space", "abc def", false},
      {"DEL", "abc\x7f", false},
      {"UTF-8", "caf\xc3\xa9", false},
      {"4,097 characters", std::string(4097, 'a'), false},
      {"4,096 characters", std::string(4096, 'a'), true},
      {"every visible character", "!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", true},
  };
  for (const auto& c : cases) {
    FakeHomeserver homeserver;
    homeserver.overrideLoginAnswer(
        answerWith(200, nlohmann::json{{"access_token", c.token}, {"user_id", "@bot:x"}}.dump()));
    matrixConfig = {"!r", "bot", "pw", homeserver.baseUrl()};
    matrixToken = {};
    OutputCapture err(STDERR_FILENO);
    MatrixSession session;
    loginMatrix(session);
    EXPECT_EQ(matrixToken.AccessToken, c.kept ? c.token : "") << c.name;
    EXPECT_EQ(matrixToken.UserId, "@bot:x") << c.name;
    std::string log = err.text();
    if (c.kept) {
      EXPECT_EQ(log, "") << c.name;
    } else {
      EXPECT_NE(log.find(" POST " + homeserver.baseUrl() +
                         "/_matrix/client/r0/login: the access token in the answer is not 1 to "
                         "4,096 visible ASCII characters; going on without one\n"),
                std::string::npos)
          << c.name << ": " << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.name;
      expectNoSecrets(log, {c.token}, "standard error");
    }
  }
  matrixConfig = {};
  matrixToken = {};
}

TEST(MatrixLogin, ADeviceIdMakesEveryLoginReuseOneDevice) {
  MatrixConfig config{"!r", "bot", "pw", "http://h", "WRENRELAY \"1\""};
  EXPECT_EQ(
      loginRequestBody(config),
      "{\n\t\t\"type\":\"m.login.password\",\n\t\t\"user\":\"bot\",\n\t\t\"password\":\"pw\",\n"
      "\t\t\"device_id\":\"WRENRELAY \\\"1\\\"\",\n\t\t\"initial_device_display_name\":"
      "\"wrenrelay\"\n\t}");
  config.DeviceId.clear();
  EXPECT_EQ(loginRequestBody(config),
            "{\n\t\t\"type\":\"m.login.password\",\n\t\t\"user\":\"bot\",\n\t\t\"password\":"
            "\"pw\"\n\t}");
}

TEST(MatrixLogin, ARedirectOnTheSameOriginKeepsThePost) {
  for (int status : {301, 302, 307, 308}) {
    FakeHomeserver homeserver;
    homeserver.queueLoginAnswers(
        {redirectTo(status, homeserver.baseUrl() + "/_matrix/client/r0/login")});
    matrixConfig = {"!r", "bot", homeserver.account().password, homeserver.baseUrl()};
    matrixToken = {};
    MatrixSession session;
    loginMatrix(session);
    EXPECT_EQ(matrixToken.AccessToken, homeserver.account().accessToken) << status;
    std::vector<RecordedRequest> logins = homeserver.loginRequests();
    ASSERT_EQ(logins.size(), 2u) << status;
    EXPECT_EQ(logins[1].method, "POST") << status;
    EXPECT_EQ(logins[1].body, loginRequestBody(matrixConfig)) << status;
  }
  matrixConfig = {};
  matrixToken = {};
}

TEST(RetryAfter, TheBodyWinsAndEveryWaitIsCapped) {
  static const struct {
    const char* body;
    const char* header;
    std::optional<std::chrono::milliseconds> wait;
  } cases[] = {
      {R"({"retry_after_ms":20})", "", 20ms},
      {R"({"errcode":"M_LIMIT_EXCEEDED"})", "2", 2000ms},
      {"<html>busy</html>", " 3 ", 3000ms},
      {R"({"retry_after_ms":20})", "5", 20ms},
      {R"({"retry_after_ms":30001})", "", 30s},
      {R"({"retry_after_ms":1e300})", "", 30s},
      {R"({"retry_after_ms":18446744073709551615})", "", 30s},
      {R"({"retry_after_ms":123456789012345678901234567890})", "", 30s},
      {R"({"retry_after_ms":-5})", "1", 1000ms},
      {"{}", "31", 30s},
      {"{}", "99999999999999999999999999", 30s},
      // HTTP dates (RFC 9110 section 5.6.7), counted from kNow.
      {"{}", "Wed, 21 Oct 2026 07:28:12 GMT", 12s},
      {"{}", "Wednesday, 21-Oct-26 07:28:05 GMT", 5s},
      {"{}", "Wed Oct 21 07:28:07 2026", 7s},
      {"{}", "Wed, 21 Oct 2026 09:00:00 GMT", 30s},
      {"{}", "Wed, 21 Oct 2026 07:27:00 GMT", 0ms},
      {R"({"retry_after_ms":20})", "Wed, 21 Oct 2026 07:28:12 GMT", 20ms},
      {"{}", "Wed, 21 Oct", std::nullopt},
      {"{}", "soon, when the load has gone down", std::nullopt},
      {"{}", "-1", std::nullopt},
      {"{}", "", std::nullopt},
  };
  // Wed, 21 Oct 2026 07:28:00 GMT
  constexpr std::int64_t kNow = 1792567680;
  for (const auto& c : cases) {
    HttpResponse response;
    response.status = 429;
    response.body = c.body;
    if (*c.header != '\0') response.headers = {{"retry-after", c.header}};
    EXPECT_EQ(askedWait(response, 30s, kNow), c.wait) << c.body << " / " << c.header;
  }
}

TEST_F(MatrixForwarding, APathR0DoesNotKnowIsRepeatedOnceAtV3AndV3IsKept) {
  session.intakeHasCursor = true;
  homeserver.serveOnlyV3();
  EXPECT_EQ(matrixSendMsg(session, "nia", "over v3", kCreatedAt, "t1"), ForwardResult::kDelivered);
  EXPECT_EQ(matrixSendMsg(session, "nia", "still v3", kCreatedAt, "t2"), ForwardResult::kDelivered);
  std::vector<RecordedRequest> put = sends();
  ASSERT_EQ(put.size(), 3u);
  EXPECT_EQ(put[0].path, "/_matrix/client/r0/rooms/!wren:localhost/send/m.room.message/t1");
  EXPECT_EQ(put[1].path, "/_matrix/client/v3/rooms/!wren:localhost/send/m.room.message/t1");
  EXPECT_EQ(put[2].path, "/_matrix/client/v3/rooms/!wren:localhost/send/m.room.message/t2");
  EXPECT_EQ(session.apiVersion, "v3");
  EXPECT_EQ(logLinesSince(0),
            (std::vector<std::string>{sendLinePrefix(put[0]) +
                                      "status 404 M_UNRECOGNIZED; the homeserver serves no r0 "
                                      "client API: using v3 from now on"}));
}

TEST_F(MatrixForwarding, AnR0ServerIsNeverAskedAtV3) {
  // A Matrix error answer is the room's or the request's, not a missing path.
  homeserver.queueSendAnswers({answerWith(404, R"({"errcode":"M_NOT_FOUND"})"),
                               answerWith(405, R"({"errcode":"M_UNRECOGNIZED"})")});
  EXPECT_EQ(matrixSendMsg(session, "oz", "a", kCreatedAt), ForwardResult::kHeld);
  EXPECT_EQ(matrixSendMsg(session, "oz", "b", kCreatedAt), ForwardResult::kFinalFailure);
  EXPECT_EQ(matrixSendMsg(session, "oz", "c", kCreatedAt), ForwardResult::kDelivered);
  for (const RecordedRequest& put : sends()) {
    EXPECT_TRUE(put.path.starts_with("/_matrix/client/r0/")) << put.path;
  }
  EXPECT_EQ(sends().size(), 3u);
  EXPECT_EQ(session.apiVersion, "r0");
}

TEST_F(MatrixForwarding, APathNeitherVersionKnowsKeepsR0AndItsAnswer) {
  ScriptedAnswer notHere =
      answerWith(404, "<html>not here</html>", {{"Content-Type", "text/html"}});
  homeserver.queueSendAnswers({notHere, notHere});
  EXPECT_EQ(matrixSendMsg(session, "pia", "nowhere", kCreatedAt, "t9"), ForwardResult::kHeld);
  std::vector<RecordedRequest> put = sends();
  ASSERT_EQ(put.size(), 2u);
  EXPECT_TRUE(put[1].path.starts_with("/_matrix/client/v3/")) << put[1].path;
  EXPECT_EQ(session.apiVersion, "r0");
  EXPECT_EQ(logLinesSince(0),
            (std::vector<std::string>{sendLinePrefix(put[0]) +
                                      "status 404; the message was not delivered"}));
  EXPECT_NE(out.text().find("\x1b[0m<html>not here</html>\n" + std::string(kCreatedAt)),
            std::string::npos)
      << out.text();
}

TEST(MatrixAnswers, UnknownEndpoints) {
  static const struct {
    long status;
    const char* body;
    bool unknown;
  } cases[] = {
      {404, R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})", true},
      {404, "<html>Not Found</html>", true},
      {404, "", true},
      {405, "", true},
      {405, R"({"errcode":"M_UNRECOGNIZED"})", false},
      {404, R"({"errcode":"M_NOT_FOUND"})", false},
      {400, R"({"errcode":"M_UNRECOGNIZED"})", false},
      {200, "{}", false},
  };
  for (const auto& c : cases) {
    HttpResponse response;
    response.status = c.status;
    response.body = c.body;
    EXPECT_EQ(isUnknownEndpoint(response), c.unknown) << c.status << " " << c.body;
  }
}

TEST(MatrixSessionFile, RoundTripsAndRefusesAnythingElse) {
  SavedSession session{"https://m.example.org", "bot", "WREN", "syt_tok\\"};
  std::string text = sessionFileText(session);
  EXPECT_EQ(text, R"({"server":"https://m.example.org","user":"bot","device_id":"WREN",)"
                  R"("access_token":"syt_tok\\"})"
                  "\n");
  std::optional<SavedSession> read = sessionInFile(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->server, session.server);
  EXPECT_EQ(read->user, session.user);
  EXPECT_EQ(read->deviceId, session.deviceId);
  EXPECT_EQ(read->accessToken, session.accessToken);
  static const char* const refused[] = {
      "",
      "[]",
      R"({"server":"s","user":"u","device_id":"d"})",
      R"({"server":"s","user":"u","device_id":"d","access_token":7})",
      R"({"server":"s","user":"u","device_id":null,"access_token":"t"})",
  };
  for (const char* content : refused) EXPECT_FALSE(sessionInFile(content)) << content;
  EXPECT_FALSE(sessionInFile(std::string_view("{\"server\":\"s\"}\0", 15)));
}

TEST(ForwardHolding, HeldPollsBackOffDoublingAndADeliveryEndsTheHold) {
  OutputCapture err{STDERR_FILENO};
  ForwardHold hold(60s, 900s);
  EXPECT_EQ(hold.waitAfterPoll(), std::nullopt);
  std::vector<std::chrono::seconds> waits;
  for (int poll = 0; poll < 6; ++poll) {
    hold.note(ForwardResult::kHeld);
    waits.push_back(*hold.waitAfterPoll());
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{60s, 120s, 240s, 480s, 900s, 900s}));
  EXPECT_EQ(err.text(), "");
  // A passing failure or a given-up message is not a hold, nor its end.
  hold.note(ForwardResult::kPassingFailure);
  hold.note(ForwardResult::kFinalFailure);
  EXPECT_EQ(hold.waitAfterPoll(), std::nullopt);
  EXPECT_EQ(err.text(), "");
  hold.note(ForwardResult::kDelivered);
  hold.note(ForwardResult::kDelivered);
  std::string log = err.text();
  EXPECT_TRUE(log.ends_with(" the homeserver accepts forwards again, after 6 held polls\n")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  hold.note(ForwardResult::kHeld);
  EXPECT_EQ(hold.waitAfterPoll(), 60s);
}

}  // namespace
