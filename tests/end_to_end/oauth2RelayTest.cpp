// The built relay and wrenrelay-keys end to end with OAuth 2.0 user tokens,
// against the stand-in homeserver, X API and token endpoint.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "consoleText.h"
#include "fakeHomeserver.h"
#include "fakeXApi.h"
#include "platform/decimalNumber.h"
#include "platform/stateFile.h"
#include "relayProcess.h"
#include "twitterDmEvents.h"
#include "twitter_api/dmEvents.h"
#include "xTokens.h"

using namespace std::chrono_literals;

namespace {

// Has to outlast several of the 3 s token lifetimes and the 5 s renewal pause used below, as one
// wait may span more than one renewal.
constexpr auto kBound = 20s;

// Whole seconds, the unit in which the hand-written token file below states its expiry.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives a complete JSON string with quotes and escapes, because moreMembers takes JSON text: abc
// becomes "abc", and a quote inside the value cannot break the settings file.
std::string jsonText(std::string_view text) { return nlohmann::json(text).dump(); }

// The token endpoint belongs to the fake X API, and the tests steer it through tokens():
// lifetimes, refusals and queued answers. A relay or wrenrelay-keys then runs on dir, and the test
// compares xTokens.json, the recorded requests and the endpoint's counters. SetUp writes no
// cursor, so a test that expects forwards calls writeCursor first.
class OAuth2Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    writeMatrixConfig(dir, matrixSettingsFor(homeserver));
    writeTwitterConfig(dir, settings());
  }
  void TearDown() override {
    std::vector<std::string> secrets{
        homeserver.account().password, homeserver.account().accessToken,
        api.keys().consumerSecret,     api.keys().accessToken,
        api.keys().accessTokenSecret,  tokens().app().clientSecret};
    // Asked for at the end, so that tokens issued by renewals during the test are searched for as
    // well.
    for (const std::string& issued : tokens().issuedSecrets()) secrets.push_back(issued);
    for (const std::unique_ptr<RelayProcess>& run : runs) {
      expectNoSecrets(run->stdoutText(), secrets, "standard output");
      expectNoSecrets(run->stderrText(), secrets, "standard error");
      expectNoSecrets(run->terminalText(), secrets, "the terminal");
    }
    // Checked after each test of this fixture, including those where the endpoint refuses
    // something on purpose: a refusal alone is not a fault.
    EXPECT_EQ(tokens().faults(), std::vector<std::string>{});
  }

  FakeTokenEndpoint& tokens() { return api.tokenEndpoint(); }

  // The dm_events intake with the app's OAuth 2.0 client.
  TwitterSettings settings(bool withOAuth1Token = true) {
    TwitterSettings settings = twitterSettingsFor(api);
    // Empties the user's token and its secret but leaves the consumer keys. The relay then has
    // nothing to exchange, and its tokens have to come from xTokens.json.
    if (!withOAuth1Token) settings.keys.accessToken = settings.keys.accessTokenSecret = "";
    const OAuth2App& app = api.tokenEndpoint().app();
    settings.moreMembers.emplace_back("oauth2_client_id", jsonText(app.clientId));
    settings.moreMembers.emplace_back("oauth2_client_secret", jsonText(app.clientSecret));
    settings.moreMembers.emplace_back("oauth2_redirect_uri", jsonText(app.redirectUri));
    return settings;
  }

  RelayProcess& start(RelayOptions options = {}) {
    runs.push_back(std::make_unique<RelayProcess>(dir.path(), std::move(options)));
    return *runs.back();
  }
  // Goes through start(), so TearDown searches the output of wrenrelay-keys for secrets too. It is
  // given a terminal as input because it reads the pasted address from there.
  RelayProcess& startKeys(std::vector<std::string> arguments) {
    RelayOptions options;
    options.binary = WRENRELAY_KEYS_BINARY;
    options.arguments = std::move(arguments);
    options.terminalInput = true;
    return start(std::move(options));
  }

  // What the stand-in X grants the authorization address `keys` prints: the
  // address and the redirect address with its code. Nullopt, with the
  // failure added, when `keys` does not ask for the redirect address or X
  // grants nothing.
  struct Grant {
    std::string authorization;
    std::string redirect;
  };
  std::optional<Grant> grantAtX(RelayProcess& keys) {
    // The address is printed before this prompt, so once the prompt is there the address can be
    // read in full.
    if (!keys.waitForStdout("redirect address: ", kBound)) {
      ADD_FAILURE() << "no prompt for the redirect address: " << keys.stderrText();
      return std::nullopt;
    }
    std::smatch found;
    // The match results point into this string, so it needs a name and has to live as long as
    // found is used.
    std::string out = keys.stdoutText();
    if (!std::regex_search(out, found, std::regex(R"(https://x\.com/i/oauth2/authorize\?\S+)"))) {
      ADD_FAILURE() << "no authorization address: " << out;
      return std::nullopt;
    }
    std::string problem;
    // Plays the part of the user who agrees in a browser: the printed address goes in, the
    // redirect address with its code comes out.
    std::optional<std::string> redirect = tokens().authorize(found.str(), problem);
    if (!redirect) {
      ADD_FAILURE() << problem;
      return std::nullopt;
    }
    return Grant{found.str(), *redirect};
  }

  // xTokens.json holds the pair the token endpoint lives by, and only its
  // owner may read or write it.
  void expectLivePairSaved() {
    std::optional<OAuth2Tokens> saved = tokensOnDisk();
    // A failed ASSERT returns from this helper alone, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(saved);
    // The refresh token is compared because the next start depends on it: with a spent one in the
    // file, the relay could not renew.
    EXPECT_EQ(saved->refreshToken, tokens().liveRefreshToken());
    struct stat status {};
    ASSERT_EQ(::stat(tokensPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
  }

  std::string tokensPath() const { return (dir.path() / kXTokensFileName).string(); }
  // Nullopt when the file does not exist, which tests use to show that nothing was saved.
  std::optional<OAuth2Tokens> tokensOnDisk() const {
    std::ifstream file(tokensPath());
    if (!file) return std::nullopt;
    std::stringstream content;
    content << file.rdbuf();
    return xTokensInFile(content.str());
  }
  void writeCursor(const std::string& eventId) const {
    dir.write(kCursorFileName, cursorFileText({*decimalUint64(eventId), std::nullopt}));
  }

  std::vector<std::string> deliveredBodies() const {
    std::vector<std::string> bodies;
    for (const DeliveredEvent& event : homeserver.events()) bodies.push_back(event.body);
    return bodies;
  }

  // Every request to the API proper (not to the token endpoint).
  std::vector<TwitterRequest> apiRequests() const {
    std::vector<TwitterRequest> selected;
    for (const TwitterRequest& r : api.requests()) {
      if (r.request.path != kTokenPath) selected.push_back(r);
    }
    return selected;
  }
  void expectEveryApiRequestBearer() const {
    for (const TwitterRequest& r : apiRequests()) {
      EXPECT_TRUE(r.request.header("Authorization").starts_with("Bearer ")) << r.request.target;
      EXPECT_TRUE(r.oauth.passed) << r.request.target << ": " << r.oauth.problem;
    }
  }

  TempDir dir;
  FakeHomeserver homeserver;
  FakeXApi api;
  std::vector<std::unique_ptr<RelayProcess>> runs;
};

TEST_F(OAuth2Relay, TheFirstStartExchangesTheOAuth1TokenAndThenSendsBearerOnly) {
  // With signed requests refused by the API, a forwarded message proves that the relay switched to
  // bearer tokens.
  api.refuseOAuth1();
  writeCursor(api.addMessage("alice", "already forwarded"));
  api.addMessage("bob", "after the exchange");
  RelayProcess& first = start();
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << first.stderrText();
  EXPECT_EQ(deliveredBodies(),
            std::vector<std::string>{forwardedBody("bob", "after the exchange")});
  // The console is read on its own thread: wait for the forward's echo.
  ASSERT_TRUE(first.waitForStdout("received DM sent to Matrix: ", kBound)) << first.stdoutText();
  // The exchange is reported between the connection line and the username, so the tokens exist
  // before the user is shown.
  EXPECT_NE(first.stdoutText().find("connecting to twitter api --> connection successful\n"
                                    "xTokens.json written: the OAuth 1.0a token was exchanged "
                                    "for OAuth 2.0 tokens\nusername: "),
            std::string::npos)
      << first.stdoutText();
  EXPECT_EQ(first.stderrText(), "");
  EXPECT_EQ(tokens().exchanges(), 1);
  ASSERT_NO_FATAL_FAILURE(expectLivePairSaved());
  // The exchange is a form with the client's Basic credentials.
  std::vector<TwitterRequest> all = api.requests();
  ASSERT_FALSE(all.empty());
  // The exchange is the first request of all, so nothing was sent to the API ahead of it.
  EXPECT_EQ(all.front().request.path, kTokenPath);
  first.signal(SIGKILL);
  ASSERT_TRUE(first.waitExit(kBound));

  // A restart uses the saved pair: no second exchange.
  RelayProcess& second = start();
  api.addMessage("carol", "after the restart");
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << second.stderrText();
  // The count runs over both relays: still one means the second start took its tokens from the
  // file.
  EXPECT_EQ(tokens().exchanges(), 1);
  EXPECT_EQ(second.stdoutText().find("xTokens.json written"), std::string::npos);
  expectEveryApiRequestBearer();
  // Shows that the bearer check above had requests from the two runs to look at.
  EXPECT_GE(apiRequests().size(), 4u);
}

TEST_F(OAuth2Relay, AnErrorAnswerThatReflectsTheTokenIsLoggedMasked) {
  writeCursor(api.addMessage("alice", "already forwarded"));
  RelayProcess& relay = start();
  // The token to be reflected exists only after the exchange, so the answer is built once the
  // relay has begun polling.
  ASSERT_TRUE(api.waitForDmEventsRequests(1, kBound)) << relay.stderrText();
  api.queueDmEventsAnswers(
      {answerWith(503, R"({"title":"you sent Bearer )" + tokens().liveAccessToken() + R"("})")});
  ASSERT_TRUE(relay.waitForStderr("next poll in", kBound)) << relay.stderrText();
  // The word Bearer disappears together with the token: "you sent Bearer" and the token become
  // "you sent ********".
  EXPECT_NE(relay.stderrText().find("status 503: you sent ********; next poll in 1 s\n"),
            std::string::npos)
      << relay.stderrText();
}

TEST_F(OAuth2Relay, ShortLivedTokensAreRenewedAheadOfExpiryWithEveryMessageOnce) {
  api.refuseOAuth1();
  tokens().setLifetime(3s);
  writeCursor(api.addMessage("alice", "already forwarded"));
  RelayProcess& relay = start();
  std::vector<std::string> expected;
  // Six rounds with a pause of 1.5 s each last at least 9 s, three lifetimes of 3 s, so messages
  // arrive before, during and after renewals.
  for (int round = 1; round <= 6; ++round) {
    for (int i = 1; i <= 5; ++i) {
      std::string text = std::to_string(round) + "." + std::to_string(i);
      api.addMessage("dave", text);
      expected.push_back(forwardedBody("dave", text));
    }
    // expected grows by five each round, so this waits for the running total: 5 events after the
    // first round, 30 after the last.
    ASSERT_TRUE(homeserver.waitForEvents(expected.size(), kBound)) << relay.stderrText();
    std::this_thread::sleep_for(1500ms);
  }
  // A slow machine may not have come round to the third renewal yet.
  EXPECT_TRUE(tokens().waitForRefreshes(3, kBound)) << relay.stderrText();
  // The file holds the live pair: looked at while a request waits for its
  // answer, when no renewal can be under way.
  struct Look {
    std::atomic<bool> taken{false};
    std::promise<bool> savedIsLive;
  };
  // Shared with the callback, which stays installed if an assertion ends the test early and must
  // not be left with a dangling reference.
  auto look = std::make_shared<Look>();
  std::future<bool> savedCheck = look->savedIsLive.get_future();
  api.setBeforeAnswer([this, look](const RecordedRequest&) {
    // exchange returns the earlier value, so just the first request makes the check. Setting the
    // promise a second time would throw.
    if (look->taken.exchange(true)) return;
    std::optional<OAuth2Tokens> saved = tokensOnDisk();
    look->savedIsLive.set_value(saved && saved->refreshToken == tokens().liveRefreshToken());
  });
  ASSERT_EQ(savedCheck.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(savedCheck.get());
  api.setBeforeAnswer({});
  // Equality with the full list rules out loss, duplicates and a changed order in one comparison.
  EXPECT_EQ(deliveredBodies(), expected);
  EXPECT_EQ(tokens().exchanges(), 1);
  // A refresh token is good for one use. Presenting a spent one again would show up here even if a
  // later attempt repaired it.
  EXPECT_EQ(tokens().reusedRefreshTokens(), 0);
  EXPECT_EQ(relay.stderrText(), "");
  expectEveryApiRequestBearer();
}

TEST_F(OAuth2Relay, AKillRightAfterARenewalLeavesTheSuccessorForTheRestart) {
  api.refuseOAuth1();
  tokens().setLifetime(3s);
  writeCursor(api.addMessage("alice", "already forwarded"));
  std::atomic<pid_t> relayPid{0};
  std::atomic<bool> killed{false};
  // The first request with a renewed token: the relay has the answer of
  // the refresh and has just used it.
  api.setBeforeAnswer([&](const RecordedRequest& request) {
    // The refreshes() condition also keeps the callback from acting right after the start, while
    // relayPid may still be 0: kill with pid 0 would signal the test's own process group.
    // Comparing the header makes sure that the request uses the renewed token and not the one
    // before it.
    if (tokens().refreshes() >= 1 && !killed &&
        request.header("Authorization") == "Bearer " + tokens().liveAccessToken()) {
      // Set first, so that a further request cannot send the signal again.
      killed = true;
      ::kill(relayPid, SIGKILL);
    }
  });
  RelayProcess& first = start();
  relayPid = first.pid();
  std::optional<ProcessEnd> end = first.waitExit(kBound);
  ASSERT_TRUE(end);
  // Shows that the kill ended the relay, not a failure of its own.
  EXPECT_EQ(end->termSignal, SIGKILL);
  ASSERT_TRUE(killed);
  std::optional<OAuth2Tokens> saved = tokensOnDisk();
  ASSERT_TRUE(saved);
  // The successor was on disk before its first use. Had the relay used it first and saved it
  // later, the file would hold a spent refresh token and the restart would be refused.
  EXPECT_EQ(saved->refreshToken, tokens().liveRefreshToken());

  // Removed before the second start, as the callback refers to locals of this test and to the
  // process id of the first relay.
  api.setBeforeAnswer({});
  // Taken before the restart, so the wait below needs a renewal made by the second relay and
  // cannot be met by the one before the kill.
  int refreshesBefore = tokens().refreshes();
  api.addMessage("erin", "after the kill");
  RelayProcess& second = start();
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << second.stderrText();
  EXPECT_EQ(deliveredBodies(), std::vector<std::string>{forwardedBody("erin", "after the kill")});
  // Renewed again from the saved successor; no refused refresh, no exchange.
  EXPECT_TRUE(tokens().waitForRefreshes(refreshesBefore + 1, kBound)) << second.stderrText();
  EXPECT_EQ(tokens().exchanges(), 1);
  EXPECT_EQ(tokens().reusedRefreshTokens(), 0);
  EXPECT_EQ(second.stderrText(), "");
}

TEST_F(OAuth2Relay, A401RenewsTheTokenOnceAndSendsTheRequestAgain) {
  writeCursor(api.addMessage("alice", "already forwarded"));
  api.addMessage("ivy", "before");
  RelayProcess& relay = start();
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  // The token ends at the server while its stated lifetime still runs, so the relay can learn of
  // it from the 401 alone.
  tokens().expireAccessToken();
  api.addMessage("ivy", "after the 401");
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << relay.stderrText();
  EXPECT_EQ(deliveredBodies(), (std::vector<std::string>{forwardedBody("ivy", "before"),
                                                         forwardedBody("ivy", "after the 401")}));
  EXPECT_EQ(tokens().refreshes(), 1);
  // A 401 that one renewal cures is not reported.
  EXPECT_EQ(relay.stderrText(), "");
  // The refused request, then the same one with the renewed token.
  std::vector<TwitterRequest> requests = apiRequests();
  auto refused = std::find_if(requests.begin(), requests.end(),
                              [](const TwitterRequest& r) { return !r.oauth.passed; });
  ASSERT_NE(refused, requests.end());
  // The element after the refused one is read below, so it has to exist.
  ASSERT_NE(refused + 1, requests.end());
  EXPECT_EQ(refused[1].request.target, refused->request.target);
  EXPECT_TRUE(refused[1].oauth.passed) << refused[1].oauth.problem;
  // One refusal in total: later requests used the renewed token and did not run into a 401 again.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const TwitterRequest& r) { return !r.oauth.passed; }),
            1);
}

TEST_F(OAuth2Relay, AnUnansweredRenewalIsTriedAgainAfterAPauseAndLosesNothing) {
  tokens().setLifetime(3s);
  writeCursor(api.addMessage("alice", "already forwarded"));
  api.addMessage("jack", "before");
  RelayProcess& relay = start();
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  // Queued after the first delivery, when the exchange is already done, so the 503 falls on the
  // next refresh.
  tokens().queueAnswers({answerWith(503, R"({"error":"temporarily_unavailable"})")});
  ASSERT_TRUE(relay.waitForStderr("renewed again in 5 s\n", kBound)) << relay.stderrText();
  api.addMessage("jack", "while the token endpoint is down");
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << relay.stderrText();
  EXPECT_EQ(deliveredBodies(),
            (std::vector<std::string>{forwardedBody("jack", "before"),
                                      forwardedBody("jack", "while the token endpoint is down")}));
  EXPECT_NE(logMessages(relay.stderrText())
                .find("POST " + api.apiEndpoint() +
                      "2/oauth2/token: status 503: temporarily_unavailable; the access token is "
                      "renewed again in 5 s\n"),
            std::string::npos)
      << relay.stderrText();
  // No storm: the next try waits out the pause. The message above may come
  // through on the old token before that try.
  ASSERT_TRUE(api.waitForRequests(kTokenPath, 3, kBound)) << relay.stderrText();
  std::vector<TwitterRequest> renewals;
  for (const TwitterRequest& r : api.requests()) {
    if (r.request.path == kTokenPath) renewals.push_back(r);
  }
  ASSERT_GE(renewals.size(), 3u);  // the exchange, the failed refresh, the next one
  // The pause of 5 s less 100 ms, since the times are taken at the endpoint and not where the
  // relay starts its wait.
  EXPECT_GE(renewals[2].request.receivedAt - renewals[1].request.receivedAt, 4900ms);
  // The 503 did not spend the refresh token, so sending the same one again is a proper retry and
  // not a reuse.
  EXPECT_EQ(tokens().reusedRefreshTokens(), 0);
}

TEST_F(OAuth2Relay, ARefusedRenewalExchangesAgainOnceOrEndsTheRelayWithItsLine) {
  // The renewal is refused in each case, and what follows depends on the OAuth 1.0a token:
  // exchanged again, not configured, or refused as well. The last two end the relay, each with its
  // own line.
  static const struct {
    const char* what;
    bool withOAuth1Token;
    bool exchangeRefused;
    const char* logged;  // empty: the relay goes on
  } cases[] = {
      {"the OAuth 1.0a token exchanged again", true, false, ""},
      {"no OAuth 1.0a token", false, false,
       ": status 400: invalid_grant: X refused to renew the access token: run `wrenrelay-keys "
       "authorize` in this directory, then start the relay again\n"},
      {"the exchange refused too", true, true,
       ": status 400: invalid_grant: X did not accept the OAuth 1.0a token for an exchange: run "
       "`wrenrelay-keys authorize` in this directory, then start the relay again\n"},
  };
  writeCursor(api.addMessage("alice", "already forwarded"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the settings of the case before, so the second case runs without an OAuth 1.0a
    // token and the third has one again.
    writeTwitterConfig(dir, settings(c.withOAuth1Token));
    // A pair that has expired and whose refresh token X no longer knows.
    dir.write(kXTokensFileName,
              xTokensFileText({"stale-access", "stale-refresh", unixNow() - 60, 7200, "dm.read"}));
    // Stays in force once set, so the case that needs it has to be the last.
    if (c.exchangeRefused) tokens().refuseExchanges();
    // The homeserver keeps its events across the cases, so each case measures from its own
    // starting count.
    size_t delivered = homeserver.events().size();
    api.addMessage("frank", c.what);
    RelayProcess& relay = start();
    if (*c.logged == '\0') {
      ASSERT_TRUE(homeserver.waitForEvents(delivered + 1, kBound)) << relay.stderrText();
      EXPECT_EQ(logMessages(relay.stderrText()),
                "POST " + api.apiEndpoint() +
                    "2/oauth2/token: status 400: invalid_grant: X refused the refresh token; the "
                    "OAuth 1.0a token is exchanged again\n");
      // The stale pair written above has been replaced by the one from the new exchange.
      EXPECT_EQ(tokensOnDisk()->refreshToken, tokens().liveRefreshToken());
      // This relay would run on and keep the directory, so it is ended before the next case starts
      // its own there.
      relay.signal(SIGKILL);
      relay.waitExit(kBound);
      continue;
    }
    // No request was sent without a token: X is not blamed for one, and
    // the relay ends with a failure, so that its supervisor shows it.
    std::optional<ProcessEnd> end = relay.waitExit(kBound);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitCode, 1);
    std::string err = relay.stderrText();
    EXPECT_TRUE(std::regex_match(err, kLogLines)) << err;
    EXPECT_NE(err.find("2/oauth2/token" + std::string(c.logged)), std::string::npos) << err;
    EXPECT_EQ(err.find("X refuses the credentials"), std::string::npos) << err;
    EXPECT_TRUE(
        err.ends_with(" the dm_events intake has ended: it has no OAuth 2.0 access token "
                      "to send any request with\n"))
        << err;
    // The output stops where the intake begins: the relay came that far and received nothing.
    EXPECT_TRUE(relay.stdoutText().ends_with("Starting Stream...\n"));
    EXPECT_EQ(homeserver.events().size(), delivered);
  }
}

TEST_F(OAuth2Relay, ATokenFileThatCannotBeTrustedEndsTheRelayBeforeTheLogin) {
  // An empty file counts as damaged, not as absent: a missing file would lead to an exchange. The
  // last one is valid JSON but lacks members.
  static const char* const contents[] = {"", "garbage", R"({"access_token":"a"})"};
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    dir.write(kXTokensFileName, content);
    RelayProcess& relay = start();
    std::optional<ProcessEnd> end = relay.waitExit(kBound);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitCode, 1);
    EXPECT_EQ(logMessages(relay.stderrText()),
              "xTokens.json: not the tokens this relay writes; repair or remove it (without it the "
              "OAuth 1.0a token is exchanged again, or `wrenrelay-keys authorize` makes a new "
              "one)\n");
  }
  // Counted over the three runs: the file is judged before the homeserver or X is contacted, so
  // repeated restarts with a bad file cost no logins and no exchange.
  EXPECT_EQ(homeserver.loginRequests().size(), 0u);
  EXPECT_EQ(api.requests().size(), 0u);
  EXPECT_EQ(tokens().exchanges(), 0);
}

TEST_F(OAuth2Relay, AScriptedRefusalOfTheFirstExchangeAsksForAuthorize) {
  // Queued before the start, so it answers the first token request, which is the exchange itself.
  tokens().queueAnswers({answerWith(400, R"({"error":"invalid_grant"})")});
  writeCursor(api.addMessage("alice", "already forwarded"));
  RelayProcess& relay = start();
  std::optional<ProcessEnd> end = relay.waitExit(kBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 1);
  EXPECT_NE(relay.stderrText().find("X did not accept the OAuth 1.0a token for an exchange: run "
                                    "`wrenrelay-keys authorize`"),
            std::string::npos)
      << relay.stderrText();
  EXPECT_TRUE(relay.stderrText().ends_with(
      "the dm_events intake has ended: it has no OAuth 2.0 access token to send any request "
      "with\n"))
      << relay.stderrText();
  // A refused exchange leaves no file behind, so the next start is not stopped by a damaged one.
  EXPECT_FALSE(tokensOnDisk());
  // Nothing went to X without a token.
  EXPECT_EQ(apiRequests().size(), 0u);
}

TEST_F(OAuth2Relay, AuthorizeUnderATerminalSavesTokensTheRelayThenUses) {
  api.refuseOAuth1();
  // Without an OAuth 1.0a token there is nothing to exchange, so the tokens used below can come
  // from authorize alone.
  writeTwitterConfig(dir, settings(false));
  RelayProcess& keys = startKeys({"authorize"});
  std::optional<Grant> grant = grantAtX(keys);
  ASSERT_TRUE(grant);
  keys.writeTerminal(grant->redirect + "\n");
  std::optional<ProcessEnd> end = keys.waitExit(kBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 0) << keys.stderrText();
  // The line break after the prompt is printed by the program, because the one typed at the
  // terminal is not echoed.
  EXPECT_TRUE(keys.stdoutText().ends_with(
      "redirect address: \nxTokens.json written: access for dm.read dm.write tweet.read "
      "users.read media.write offline.access\n"))
      << keys.stdoutText();
  EXPECT_EQ(keys.stderrText(), "");
  // The pasted address, with its code, was not echoed.
  EXPECT_EQ(keys.terminalText(), "");
  EXPECT_EQ(tokens().codeExchanges(), 1);
  ASSERT_NO_FATAL_FAILURE(expectLivePairSaved());

  writeCursor(api.addMessage("alice", "already forwarded"));
  api.addMessage("gina", "after authorize");
  RelayProcess& relay = start();
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  // The relay worked from the pair that authorize saved and asked for no exchange.
  EXPECT_EQ(tokens().exchanges(), 0);
  expectEveryApiRequestBearer();
}

TEST_F(OAuth2Relay, AuthorizeRefusesWhatDoesNotAnswerItsOwnAuthorization) {
  // paste turns the proper redirect address into what the user pastes; logged is the part of the
  // error line that tells the cases apart.
  static const struct {
    const char* what;
    std::function<std::string(std::string)> paste;  // of the redirect address
    std::chrono::milliseconds codeLifetime;
    const char* logged;
  } cases[] = {
      {"another state",
       [](std::string r) {
         // Replaces the value up to the next ampersand and leaves the code intact, so the state is
         // the one thing wrong with the address.
         return std::regex_replace(r, std::regex("state=[^&]+"), "state=other");
       },
       30s, "the address answers another authorization (its state differs)"},
      {"X's refusal",
       [](std::string r) {
         // Keeps the state and swaps the code for an error. In u?state=ab&code=c, "state=" is at 2
         // and the ampersand at 10, so 10 - 2 - 6 = 2 characters are taken, giving
         // u?state=ab&error=access_denied. This needs state to be the first parameter.
         return r.substr(0, r.find('?')) +
                "?state=" + r.substr(r.find("state=") + 6, r.find('&') - r.find("state=") - 6) +
                "&error=access_denied";
       },
       30s, "X did not authorize the app (access_denied)"},
      {"no address", [](std::string) { return std::string("not an address"); }, 30s,
       "that is not the redirect address"},
      {"the authorization address itself", [](std::string) { return std::string(); }, 30s,
       "that is the authorization address itself"},
      {"a code past its 30 seconds", [](std::string r) { return r; }, 0ms,
       "status 400: invalid_grant: X refused the code"},
  };
  writeTwitterConfig(dir, settings(false));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before grantAtX, which is where the code is issued.
    tokens().setCodeLifetime(c.codeLifetime);
    RelayProcess& keys = startKeys({"authorize"});
    std::optional<Grant> grant = grantAtX(keys);
    ASSERT_TRUE(grant);
    // With a lifetime of 0 ms, the short sleep makes sure that the clock has moved past the moment
    // of issue.
    if (c.codeLifetime == 0ms) std::this_thread::sleep_for(10ms);
    std::string pasted = c.paste(grant->redirect);
    // An empty result stands for the authorization address, which the table cannot contain because
    // each run prints its own.
    keys.writeTerminal((pasted.empty() ? grant->authorization : pasted) + "\n");
    std::optional<ProcessEnd> end = keys.waitExit(kBound);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitCode, 1);
    EXPECT_TRUE(std::regex_match(keys.stderrText(), kLogLines)) << keys.stderrText();
    EXPECT_NE(keys.stderrText().find(c.logged), std::string::npos) << keys.stderrText();
    // The cases share one directory, so a pair saved by any of them would be noticed here.
    EXPECT_FALSE(tokensOnDisk());
  }
  // Counts codes that were exchanged for tokens: the endpoint turned down the expired one, and the
  // other cases ended in an error of their own.
  EXPECT_EQ(tokens().codeExchanges(), 0);
}

TEST_F(OAuth2Relay, OneProcessAtATimeOwnsTheTokens) {
  writeTwitterConfig(dir, settings(false));
  // As a running relay holds it.
  StateLockAttempt held = tryStateLock((dir.path() / kStateLockFileName).string());
  ASSERT_TRUE(held.lock) << held.failure;
  RelayProcess& keys = startKeys({"authorize"});
  std::optional<ProcessEnd> end = keys.waitExit(kBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 1);
  EXPECT_EQ(logMessages(keys.stderrText()),
            "the relay (or another wrenrelay-keys) runs in this directory and owns xTokens.json: "
            "stop it, authorize, then start it again\n");
  // Refused before an authorization address is printed, so nobody goes through the consent at X
  // for tokens that could not be saved.
  EXPECT_EQ(keys.stdoutText(), "");

  // And the relay does not start beside another owner of the tokens.
  RelayProcess& relay = start();
  end = relay.waitExit(kBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 1);
  EXPECT_EQ(logMessages(relay.stderrText()), "another wrenrelay is running in this directory\n");
  EXPECT_FALSE(tokensOnDisk());
  // The relay gave up before its first request to X, so it could not have spent a refresh token
  // that the other owner depends on.
  EXPECT_EQ(api.requests().size(), 0u);
}

// Stands outside the fixture because its X API has to be built with an app that has no client
// secret.
TEST(OAuth2PublicClient, NamesItselfInTheFormInsteadOfBasic) {
  TempDir dir;
  FakeHomeserver homeserver;
  OAuth2App app;
  app.clientSecret = "";
  FakeXApi api({}, app);
  api.refuseOAuth1();
  writeMatrixConfig(dir, matrixSettingsFor(homeserver));
  TwitterSettings settings = twitterSettingsFor(api);
  // The client id is the one OAuth 2.0 member given. Without a secret the relay has to act as a
  // public client, which cannot identify itself with Basic credentials.
  settings.moreMembers.emplace_back("oauth2_client_id", jsonText(app.clientId));
  writeTwitterConfig(dir, settings);
  dir.write(kCursorFileName,
            cursorFileText({*decimalUint64(api.addMessage("alice", "old")), std::nullopt}));
  api.addMessage("kim", "from a public client");
  // Declared after the servers and the directory, so it is destroyed before them.
  RelayProcess relay(dir.path());
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  EXPECT_EQ(api.tokenEndpoint().exchanges(), 1);
  EXPECT_EQ(api.tokenEndpoint().faults(), std::vector<std::string>{});
  std::vector<TwitterRequest> requests = api.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().request.path, kTokenPath);
  // The exchange carries no Authorization header at all, and the empty list of faults above shows
  // that the endpoint accepted the client as named in the form.
  EXPECT_FALSE(requests.front().request.hasHeader("Authorization"));
  EXPECT_EQ(relay.stderrText(), "");
}

TEST_F(OAuth2Relay, WithoutTheClientKeysEveryRequestIsSignedAsBefore) {
  // Overwrites the settings from SetUp with ones that lack the client members, which is what keeps
  // the relay on OAuth 1.0a.
  writeTwitterConfig(dir, twitterSettingsFor(api));
  writeCursor(api.addMessage("alice", "already forwarded"));
  api.addMessage("hal", "signed");
  RelayProcess& relay = start();
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  for (const TwitterRequest& r : api.requests()) {
    // This goes through the full request list and not apiRequests(), which would filter out the
    // very path that must not appear.
    EXPECT_NE(r.request.path, kTokenPath);
    EXPECT_TRUE(r.request.header("Authorization").starts_with("OAuth ")) << r.request.target;
    EXPECT_TRUE(r.oauth.passed) << r.request.target << ": " << r.oauth.problem;
  }
  // No token file appears either, so a directory that stays with OAuth 1.0a gains no new state.
  EXPECT_FALSE(std::filesystem::exists(tokensPath()));
}

}  // namespace
