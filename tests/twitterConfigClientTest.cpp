#include <gtest/gtest.h>
#include <unistd.h>

#include "consoleText.h"
#include "outputCapture.h"
#include "relayProcess.h"
#include "twitterConfigClient.h"

namespace {

// Runs the settings stage in a temporary working directory.
class TwitterSettingsStage : public ::testing::Test {
 protected:
  void SetUp() override {
    char* cwd = ::getcwd(nullptr, 0);
    saved_ = cwd;
    std::free(cwd);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    twitterConfig = {};
  }
  void TearDown() override {
    ASSERT_EQ(::chdir(saved_.c_str()), 0);
    twitterConfig = {};
  }

  TwitterClient runStage(std::string* console) {
    OutputCapture out(STDOUT_FILENO);
    TwitterClient client = readTwitterConfigTokensAndConnect();
    *console = out.text();
    return client;
  }

  TempDir dir;

 private:
  std::string saved_;
};

const char* kProgress =
    "twitterConfig.json read comlete\nconnecting to twitter api --> connection successful\n";

TEST_F(TwitterSettingsStage, ReadsTheFileAndBuildsTheClient) {
  dir.write("twitterConfig.json",
            R"({"screenName":"Wren","consumer_key":"ck","consumer_secret":"cs",)"
            R"("access_token":"at","access_token_secret":"ats",)"
            R"("api_endpoint":"http://127.0.0.1:9","stream_endpoint":"http://127.0.0.1:8/base/"})");
  std::string console;
  TwitterClient client = runStage(&console);
  EXPECT_EQ(console, kProgress);
  EXPECT_EQ(twitterConfig.ScreenName, "Wren");
  EXPECT_EQ(client.credentials.consumerKey, "ck");
  EXPECT_EQ(client.credentials.consumerSecret, "cs");
  EXPECT_EQ(client.credentials.token, "at");
  EXPECT_EQ(client.credentials.tokenSecret, "ats");
  EXPECT_EQ(client.restBase, "http://127.0.0.1:9/1.1/");
  EXPECT_EQ(client.streamBase, "http://127.0.0.1:8/base/1.1/");
}

TEST_F(TwitterSettingsStage, MissingFileStillPrintsTheProgressLines) {
  std::string console;
  TwitterClient client = runStage(&console);
  EXPECT_EQ(console,
            std::string("error: open twitterConfig.json: No such file or directory\n") + kProgress);
  EXPECT_EQ(client.restBase, "https://api.twitter.com/1.1/");
  EXPECT_EQ(client.streamBase, "https://userstream.twitter.com/1.1/");
}

TEST_F(TwitterSettingsStage, AFileThatIsNoJsonObjectIsLoggedAndSetsNothing) {
  dir.write("twitterConfig.json", R"({"screenName":"Wren", /* the relay's account */ })");
  OutputCapture err(STDERR_FILENO);
  std::string console;
  runStage(&console);
  EXPECT_EQ(console, kProgress);
  EXPECT_EQ(twitterConfig.ScreenName, "");
  std::string logged = logMessages(err.text());
  std::string expected =
      "twitterConfig.json is not a JSON object, so it sets nothing: parse error at line 1, "
      "column 23: syntax error";
  EXPECT_EQ(logged.substr(0, expected.size()), expected) << logged;
  EXPECT_EQ(logged.find("account"), std::string::npos) << logged;
}

TEST_F(TwitterSettingsStage, TheScreenNameKeyIsCamelCase) {
  dir.write("twitterConfig.json", R"({"screen_name":"wren","SCREENNAME":"upper"})");
  std::string console;
  runStage(&console);
  EXPECT_EQ(console, kProgress);
  EXPECT_EQ(twitterConfig.ScreenName, "upper");
  dir.write("twitterConfig.json", R"({"screen_name":"wren"})");
  twitterConfig = {};
  runStage(&console);
  EXPECT_EQ(twitterConfig.ScreenName, "");
}

}  // namespace

namespace {

TEST(IntakeSettings, ChoosesTheIntakeAndThePollInterval) {
  static const struct {
    const char* content;
    TwitterIntake intake;
    std::uint32_t pollSeconds;
  } cases[] = {
      {R"({})", TwitterIntake::kUserStream, 60},
      {"not json at all", TwitterIntake::kUserStream, 60},
      {R"({"intake":""})", TwitterIntake::kUserStream, 60},
      {R"({"intake":null})", TwitterIntake::kUserStream, 60},
      {R"({"intake":"user_stream"})", TwitterIntake::kUserStream, 60},
      {R"({"intake":"dm_events"})", TwitterIntake::kDmEvents, 60},
      {R"({"Intake":"dm_events"})", TwitterIntake::kDmEvents, 60},
      {R"({"intake":"dm_events","poll_seconds":1})", TwitterIntake::kDmEvents, 1},
      {R"({"intake":"dm_events","poll_seconds":"300"})", TwitterIntake::kDmEvents, 300},
      {R"({"poll_seconds":4294967295})", TwitterIntake::kUserStream, 4294967295u},
      {R"({"intake":"x_chat","poll_seconds":30})", TwitterIntake::kXChat, 30},
  };
  for (const auto& c : cases) {
    TwitterConfig config;
    EXPECT_EQ(decodeIntakeSettings(c.content, config), std::nullopt) << c.content;
    EXPECT_EQ(config.Intake, c.intake) << c.content;
    EXPECT_EQ(config.PollSeconds, c.pollSeconds) << c.content;
  }
}

TEST(IntakeSettings, XChatDeliveryIsTheStreamUnlessPollIsAsked) {
  static const struct {
    const char* content;
    XChatDelivery delivery;
  } cases[] = {
      {R"({"intake":"x_chat"})", XChatDelivery::kStream},
      {R"({"intake":"x_chat","x_chat_delivery":null})", XChatDelivery::kStream},
      {R"({"intake":"x_chat","x_chat_delivery":"stream"})", XChatDelivery::kStream},
      {R"({"intake":"x_chat","x_chat_delivery":"poll"})", XChatDelivery::kPoll},
  };
  for (const auto& c : cases) {
    TwitterConfig config;
    EXPECT_EQ(decodeIntakeSettings(c.content, config), std::nullopt) << c.content;
    EXPECT_EQ(config.Delivery, c.delivery) << c.content;
  }
}

TEST(IntakeSettings, NamesTheKeyAndItsValuesForAnythingElse) {
  static const struct {
    const char* content;
    const char* key;
  } cases[] = {
      {R"({"intake":"stream"})", "\"intake\""},
      {R"({"intake":"DM_EVENTS"})", "\"intake\""},
      {R"({"intake":"xchat"})", "\"intake\""},
      {R"({"intake":1})", "\"intake\""},
      {R"({"intake":["dm_events"]})", "\"intake\""},
      {R"({"poll_seconds":0})", "\"poll_seconds\""},
      {R"({"poll_seconds":-5})", "\"poll_seconds\""},
      {R"({"poll_seconds":1.5})", "\"poll_seconds\""},
      {R"({"poll_seconds":"1.5"})", "\"poll_seconds\""},
      {R"({"poll_seconds":""})", "\"poll_seconds\""},
      {R"({"poll_seconds":" 5"})", "\"poll_seconds\""},
      {R"({"poll_seconds":"0"})", "\"poll_seconds\""},
      {R"({"poll_seconds":true})", "\"poll_seconds\""},
      {R"({"poll_seconds":4294967296})", "\"poll_seconds\""},
      {R"({"poll_seconds":"99999999999"})", "\"poll_seconds\""},
      {R"({"intake":"x_chat","x_chat_delivery":"webhook"})", "\"x_chat_delivery\""},
      {R"({"intake":"x_chat","x_chat_delivery":"Poll"})", "\"x_chat_delivery\""},
      {R"({"intake":"x_chat","x_chat_delivery":1})", "\"x_chat_delivery\""},
  };
  for (const auto& c : cases) {
    TwitterConfig config;
    std::optional<std::string> problem = decodeIntakeSettings(c.content, config);
    ASSERT_TRUE(problem) << c.content;
    EXPECT_TRUE(problem->starts_with(std::string("twitterConfig.json: ") + c.key)) << *problem;
  }
  TwitterConfig config;
  std::optional<std::string> problem = decodeIntakeSettings(R"({"intake":"stream"})", config);
  EXPECT_EQ(*problem,
            "twitterConfig.json: \"intake\" takes \"user_stream\" (the default, also \"\"), "
            "\"dm_events\" or \"x_chat\", not \"stream\"");
}

}  // namespace
