// The Twitter settings file and the signed client built from it. Main flow
// only; `twitterConfig` is written once during start-up and only read after.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/settingsFile.h"
#include "twitter_api/twitterClient.h"

inline constexpr const char* kTwitterConfigFileName = "twitterConfig.json";

// Where the direct messages come from: the v1.1 user stream ("user_stream",
// the default), polling the API v2 direct-message events ("dm_events"), or
// polling X Chat's encrypted conversations ("x_chat", docs/x-chat.md).
enum class TwitterIntake { kUserStream, kDmEvents, kXChat };

// How the x_chat intake hears of new messages: the X Activity API stream with
// polling as the safety net ("stream", the default), or polling alone ("poll").
enum class XChatDelivery { kStream, kPoll };

struct TwitterConfig {
  std::string ScreenName;         // "screenName" (camel case, unlike the rest)
  std::string ConsumerKey;        // "consumer_key"
  std::string ConsumerSecret;     // "consumer_secret"; a secret
  std::string AccessToken;        // "access_token"; a secret
  std::string AccessTokenSecret;  // "access_token_secret"; a secret
  std::string ApiEndpoint;        // "api_endpoint"; empty for Twitter's own
  std::string StreamEndpoint;     // "stream_endpoint"; empty for Twitter's own
  // The app's OAuth 2.0 client; with an ID, API v2 requests carry the user
  // access token of xTokens.json instead of an OAuth 1.0a signature.
  std::string OAuth2ClientId;      // "oauth2_client_id"
  std::string OAuth2ClientSecret;  // "oauth2_client_secret"; a secret, confidential clients only
  std::string OAuth2RedirectUri;   // "oauth2_redirect_uri"; for `wrenrelay-keys authorize`

  TwitterIntake Intake = TwitterIntake::kUserStream;  // "intake"
  std::uint32_t PollSeconds = 60;                     // "poll_seconds"; the polling intakes
  XChatDelivery Delivery = XChatDelivery::kStream;    // "x_chat_delivery"; x_chat only
};

extern TwitterConfig twitterConfig;

// What a listening stage reads of the settings, handed to it at its start,
// so that it reads no process-wide value while it runs.
struct ListeningSettings {
  std::string ownScreenName;          // `ScreenName`: the account's own messages stay out
  std::chrono::seconds pollInterval;  // `PollSeconds`: the polling intakes
  XChatDelivery xChatDelivery = XChatDelivery::kStream;  // `Delivery`: x_chat only
};

ListeningSettings listeningSettingsOf(const TwitterConfig& config);

// Builds the client for `config`; sends nothing.
TwitterClient twitterClientFor(const TwitterConfig& config);

// Reads the intake choice, the poll interval and the X Chat delivery of twitterConfig.json's
// `content` into `config`. Returns the log line for a value these keys cannot
// take, or nullopt.
std::optional<std::string> decodeIntakeSettings(std::string_view content, TwitterConfig& config);

// Reads twitterConfig.json's `content` into `config`: the text fields, then
// the intake settings. Returns the log line for a value the intake settings
// cannot take, or nullopt.
std::optional<std::string> decodeTwitterConfig(std::string_view content, TwitterConfig& config);

// Whether `intake` keeps a cursor between runs (every intake but the user
// stream).
bool intakeHasCursor(TwitterIntake intake);

// Whether twitterConfig.json's `content` asks for an intake other than the
// user stream, a value that names no intake included: such a relay checks
// its settings and state before the Matrix stages.
bool asksForAnotherIntake(std::string_view content);

// The settings of twitterConfig.json's `content`, decoded without a word on
// the console (its secrets masked from then on), for the checks an intake
// makes before the Matrix login.
TwitterConfig quietTwitterSettings(std::string_view content);

// Reads twitterConfig.json into `twitterConfig` without a progress line, for
// wrenrelay-keys. Returns false when the file could not be read (its
// "error: " line is printed). A value that "intake" or "poll_seconds" cannot
// take is logged and ends the process with status 1.
bool readTwitterConfig();

// Reads twitterConfig.json (`file`, when it was read earlier) into
// `twitterConfig`, prints the file's failure lines and the progress lines and
// returns the client. Nothing is sent over the network. A value that
// "intake" or "poll_seconds" cannot take is logged and ends the process with
// status 1.
TwitterClient readTwitterConfigTokensAndConnect(
    SettingsFileRead file = loadSettingsFile(kTwitterConfigFileName));
