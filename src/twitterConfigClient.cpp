#include "twitterConfigClient.h"

#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/asciiText.h"
#include "platform/console.h"
#include "platform/jsonText.h"
#include "platform/logLine.h"
#include "platform/secretMask.h"
#include "platform/textFields.h"

TwitterConfig twitterConfig;

namespace {

using Json = nlohmann::ordered_json;

// The member for `key` by the settings-file rules: matched exactly or, failing
// that, ignoring letter case; the last match wins; null counts as absent.
const Json* settingFor(const Json& settings, std::string_view key) {
  const Json* found = nullptr;
  for (const auto& [name, value] : settings.items()) {
    if (equalsIgnoringCase(name, key) && !value.is_null()) found = &value;
  }
  return found;
}

std::optional<std::uint32_t> wholeSeconds(const Json& value) {
  std::optional<std::uint64_t> seconds = wholeNumberOf(value, 10);
  if (!seconds || *seconds < 1 || *seconds > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*seconds);
}

}  // namespace

std::optional<std::string> decodeIntakeSettings(std::string_view content, TwitterConfig& config) {
  Json settings = parseJsonText(content);
  if (!settings.is_object()) return std::nullopt;
  if (const Json* intake = settingFor(settings, "intake")) {
    if (*intake == "" || *intake == "user_stream") {
      config.Intake = TwitterIntake::kUserStream;
    } else if (*intake == "dm_events") {
      config.Intake = TwitterIntake::kDmEvents;
    } else if (*intake == "x_chat") {
      config.Intake = TwitterIntake::kXChat;
    } else {
      return "twitterConfig.json: \"intake\" takes \"user_stream\" (the default, also \"\"), "
             "\"dm_events\" or \"x_chat\", not " +
             intake->dump();
    }
  }
  if (const Json* poll = settingFor(settings, "poll_seconds")) {
    std::optional<std::uint32_t> seconds = wholeSeconds(*poll);
    if (!seconds) {
      return "twitterConfig.json: \"poll_seconds\" takes a whole number of seconds from 1 to "
             "4294967295 (a number or a string of digits), not " +
             poll->dump();
    }
    config.PollSeconds = *seconds;
  }
  if (const Json* delivery = settingFor(settings, "x_chat_delivery")) {
    if (*delivery == "stream") {
      config.Delivery = XChatDelivery::kStream;
    } else if (*delivery == "poll") {
      config.Delivery = XChatDelivery::kPoll;
    } else {
      return "twitterConfig.json: \"x_chat_delivery\" takes \"stream\" (the default) or "
             "\"poll\", not " +
             delivery->dump();
    }
  }
  return std::nullopt;
}

bool intakeHasCursor(TwitterIntake intake) { return intake != TwitterIntake::kUserStream; }

TwitterClient twitterClientFor(const TwitterConfig& config) {
  return TwitterClient{
      {config.ConsumerKey, config.ConsumerSecret, config.AccessToken, config.AccessTokenSecret},
      twitterBaseAddress(config.ApiEndpoint, kDefaultApiEndpoint),
      twitterBaseAddress(config.StreamEndpoint, kDefaultStreamEndpoint),
      twitterBaseAddress(config.ApiEndpoint, kDefaultApiEndpoint, "2/")};
}

bool asksForAnotherIntake(std::string_view content) {
  Json settings = parseJsonText(content);
  if (!settings.is_object()) return false;
  const Json* intake = settingFor(settings, "intake");
  return intake != nullptr && *intake != "" && *intake != "user_stream";
}

namespace {

// Decodes the credentials and endpoints of `content` into `config`, and
// remembers the secrets so that no reflected answer shows them.
void decodeCredentialFields(std::string_view content, TwitterConfig& config) {
  decodeTextFields(content, {{"screenName", &config.ScreenName},
                             {"consumer_key", &config.ConsumerKey},
                             {"consumer_secret", &config.ConsumerSecret},
                             {"access_token", &config.AccessToken},
                             {"access_token_secret", &config.AccessTokenSecret},
                             {"api_endpoint", &config.ApiEndpoint},
                             {"stream_endpoint", &config.StreamEndpoint},
                             {"oauth2_client_id", &config.OAuth2ClientId},
                             {"oauth2_client_secret", &config.OAuth2ClientSecret},
                             {"oauth2_redirect_uri", &config.OAuth2RedirectUri}});
  for (const std::string* secret : {&config.ConsumerSecret, &config.AccessToken,
                                    &config.AccessTokenSecret, &config.OAuth2ClientSecret}) {
    addSecret(*secret);
  }
}

}  // namespace

std::optional<std::string> decodeTwitterConfig(std::string_view content, TwitterConfig& config) {
  decodeCredentialFields(content, config);
  return decodeIntakeSettings(content, config);
}

ListeningSettings listeningSettingsOf(const TwitterConfig& config) {
  return {config.ScreenName, std::chrono::seconds(config.PollSeconds), config.Delivery};
}

TwitterConfig quietTwitterSettings(std::string_view content) {
  TwitterConfig config;
  decodeCredentialFields(content, config);
  return config;
}

bool readTwitterConfig() {
  std::string content = readSettingsFile(kTwitterConfigFileName);
  if (std::optional<std::string> problem = decodeTwitterConfig(content, twitterConfig)) {
    // Before any request: a command started with the wrong intake must not run.
    exitWith(*problem);
  }
  return !content.empty();
}

TwitterClient readTwitterConfigTokensAndConnect(SettingsFileRead file) {
  std::string content = reportSettingsFile(std::move(file));
  if (std::optional<std::string> problem = decodeTwitterConfig(content, twitterConfig)) {
    // Before any request: a relay started with the wrong intake must not run.
    exitWith(*problem);
  }
  writeLine("twitterConfig.json read comlete");
  writeOut("connecting to twitter api --> ");
  TwitterClient client = twitterClientFor(twitterConfig);
  writeLine("connection successful");
  return client;
}
