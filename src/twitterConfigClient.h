// The Twitter settings file and the signed client built from it. Main flow
// only; `twitterConfig` is written once during start-up and only read after.
#pragma once

#include <string>

#include "twitter_api/twitterClient.h"

struct TwitterConfig {
  std::string ScreenName;         // "screenName" (camel case, unlike the rest)
  std::string ConsumerKey;        // "consumer_key"
  std::string ConsumerSecret;     // "consumer_secret"; a secret
  std::string AccessToken;        // "access_token"; a secret
  std::string AccessTokenSecret;  // "access_token_secret"; a secret
  std::string ApiEndpoint;        // "api_endpoint"; empty for Twitter's own
  std::string StreamEndpoint;     // "stream_endpoint"; empty for Twitter's own
};

extern TwitterConfig twitterConfig;

// Builds the client for `config`; sends nothing.
TwitterClient twitterClientFor(const TwitterConfig& config);

// Reads twitterConfig.json into `twitterConfig`, prints the progress lines
// and returns the client. Nothing is sent over the network.
TwitterClient readTwitterConfigTokensAndConnect();
