#include <gtest/gtest.h>

#include "consoleText.h"
#include "fakeTwitter.h"
#include "outputCapture.h"
#include "relayProcess.h"
#include "twitterUserOperations.h"

namespace {

TEST(AccountCheck, PrintsWhatTheAnswerHolds) {
  static const struct {
    const char* name;
    ScriptedAnswer answer;
    std::string summary;
  } cases[] = {
      {"full account", answerWith(200, defaultAccountJson()),
       "username: " + cyan("Wren Owner @wrenowner") + "Email " + red("owner@example.org") +
           "Location: " + red("Lisbon") +
           "user created on: " + cyan("Mon Jan 02 10:00:00 +0000 2012")},
      {"no e-mail access, empty location",
       answerWith(200, R"({"name":"N","screen_name":"sn","location":"","email":null,)"
                       R"("created_at":"Tue Feb 03 00:00:00 +0000 2015","status":{"text":"x"}})"),
       "username: " + cyan("N @sn") + "user created on: " + cyan("Tue Feb 03 00:00:00 +0000 2015")},
      {"refused credentials",
       answerWith(401, R"({"errors":[{"code":32,"message":"Could not authenticate you."}]})"),
       "username: " + cyan(" @") + "user created on: " + cyan("")},
      {"not JSON", answerWith(200, "<html>Over capacity</html>", {{"Content-Type", "text/html"}}),
       "username: " + cyan(" @") + "user created on: " + cyan("")},
      {"no content", answerWith(204, ""),
       "username: " + cyan(" @") + "user created on: " + cyan("")},
      {"server error with a body", answerWith(503, defaultAccountJson()),
       "username: " + cyan(" @") + "user created on: " + cyan("")},
      {"very large answer", answerWith(200, R"({"name":")" + std::string(20 << 20, 'n') + "\"}"),
       "username: " + cyan(" @") + "user created on: " + cyan("")},
  };
  for (const auto& c : cases) {
    FakeTwitter twitter;
    twitter.setAccountAnswer(c.answer);
    OutputCapture out(STDOUT_FILENO);
    OutputCapture err(STDERR_FILENO);
    printTwitterUserData(getUserData(twitterClientFor(twitter)));
    EXPECT_EQ(out.text(), c.summary) << c.name;
    EXPECT_EQ(err.text(), "") << c.name;

    std::vector<TwitterRequest> requests = twitter.apiRequests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].request.method, "GET");
    EXPECT_EQ(requests[0].request.target,
              "/1.1/account/verify_credentials.json?include_email=true&skip_status=true");
    EXPECT_TRUE(requests[0].oauth.passed) << requests[0].oauth.problem;
  }
}

TEST(AccountCheck, NoAnswerLeavesTheRecordEmptyAndSilent) {
  TwitterClient client{{"k", "s", "t", "ts"}, "http://127.0.0.1:1/1.1/", ""};
  OutputCapture err(STDERR_FILENO);
  TwitterUserData user = getUserData(client);
  EXPECT_TRUE(user.Name.empty() && user.ScreenName.empty() && user.CreatedAt.empty());
  EXPECT_EQ(err.text(), "");
}

}  // namespace
