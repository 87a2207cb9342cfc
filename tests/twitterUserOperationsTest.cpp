#include <gtest/gtest.h>

#include <algorithm>

#include "consoleText.h"
#include "fakeTwitter.h"
#include "outputCapture.h"
#include "relayProcess.h"
#include "twitterUserOperations.h"

namespace {

const std::string kFffd = "\xef\xbf\xbd";

// The check's address at the stand-in, as a transport failure names it.
std::string accountCheckAddress(const FakeTwitter& twitter) {
  return twitter.apiEndpoint() +
         "1.1/account/verify_credentials.json?include_email=true&skip_status=true";
}

TEST(AccountCheck, PrintsWhatTheAnswerHoldsAndLogsWhyItHoldsNothing) {
  static const struct {
    const char* name;
    ScriptedAnswer answer;
    std::string summary;
    std::string logged;  // "@" stands for the check's address
  } cases[] = {
      {"full account", answerWith(200, defaultAccountJson()),
       "username: " + cyan("Wren Owner @wrenowner") + "Email " + red("owner@example.org") +
           "Location: " + red("Lisbon") +
           "user created on: " + cyan("Mon Jan 02 10:00:00 +0000 2012"),
       ""},
      {"no e-mail access, empty location",
       answerWith(200, R"({"name":"N","screen_name":"sn","location":"","email":null,)"
                       R"("created_at":"Tue Feb 03 00:00:00 +0000 2015","status":{"text":"x"}})"),
       "username: " + cyan("N @sn") + "user created on: " + cyan("Tue Feb 03 00:00:00 +0000 2015"),
       ""},
      {"terminal controls in the account's texts",
       answerWith(200,
                  R"({"name":"Evil\u001b]0;owned\u0007","screen_name":"x\r","email":"\u009b2J",)"
                  R"("location":"a\u007fb","created_at":"\u001b[8mhidden"})"),
       "username: " + cyan("Evil" + kFffd + "]0;owned" + kFffd + " @x" + kFffd) + "Email " +
           red(kFffd + "2J") + "Location: " + red("a" + kFffd + "b") +
           "user created on: " + cyan(kFffd + "[8mhidden"),
       ""},
      {"refused credentials",
       answerWith(401, R"({"errors":[{"code":32,"message":"Could not authenticate you."}]})"),
       "username: " + cyan(" @") + "user created on: " + cyan(""),
       "account check failed: status 401: Could not authenticate you.\n"},
      {"not JSON", answerWith(200, "<html>Over capacity</html>", {{"Content-Type", "text/html"}}),
       "username: " + cyan(" @") + "user created on: " + cyan(""),
       "account check failed: status 200: the answer is not a JSON object\n"},
      {"no content", answerWith(204, ""),
       "username: " + cyan(" @") + "user created on: " + cyan(""),
       "account check failed: status 204\n"},
      {"server error with a body", answerWith(503, defaultAccountJson()),
       "username: " + cyan(" @") + "user created on: " + cyan(""),
       "account check failed: status 503\n"},
      {"very large answer", answerWith(200, R"({"name":")" + std::string(20 << 20, 'n') + "\"}"),
       "username: " + cyan(" @") + "user created on: " + cyan(""),
       "account check failed: GET @: answer larger than 16 MiB\n"},
  };
  for (const auto& c : cases) {
    FakeTwitter twitter;
    twitter.setAccountAnswer(c.answer);
    OutputCapture out(STDOUT_FILENO);
    OutputCapture err(STDERR_FILENO);
    printTwitterUserData(getUserData(twitterClientFor(twitter)));
    EXPECT_EQ(out.text(), c.summary) << c.name;
    std::string logged = c.logged;
    if (size_t at = logged.find('@'); at != std::string::npos) {
      logged.replace(at, 1, accountCheckAddress(twitter));
    }
    EXPECT_EQ(logMessages(err.text()), logged) << c.name;

    std::vector<TwitterRequest> requests = twitter.apiRequests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].request.method, "GET");
    EXPECT_EQ(requests[0].request.target,
              "/1.1/account/verify_credentials.json?include_email=true&skip_status=true");
    EXPECT_TRUE(requests[0].oauth.passed) << requests[0].oauth.problem;
  }
}

TEST(AccountCheck, NoAnswerLeavesTheRecordEmptyAndLogsTheTransportFailure) {
  TwitterClient client{{"k", "s", "t", "ts"}, "http://127.0.0.1:1/1.1/", ""};
  OutputCapture err(STDERR_FILENO);
  TwitterUserData user = getUserData(client);
  EXPECT_TRUE(user.Name.empty() && user.ScreenName.empty() && user.CreatedAt.empty());
  std::string logged = logMessages(err.text());
  std::string expected =
      "account check failed: GET http://127.0.0.1:1/1.1/account/verify_credentials.json"
      "?include_email=true&skip_status=true: ";
  EXPECT_EQ(logged.substr(0, expected.size()), expected) << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
}

}  // namespace
