#include "twitterConfigClient.h"

#include "platform/console.h"
#include "platform/settingsDecoder.h"
#include "platform/settingsFile.h"

TwitterConfig twitterConfig;

TwitterClient twitterClientFor(const TwitterConfig& config) {
  return TwitterClient{
      {config.ConsumerKey, config.ConsumerSecret, config.AccessToken, config.AccessTokenSecret},
      twitterBaseAddress(config.ApiEndpoint, kDefaultApiEndpoint),
      twitterBaseAddress(config.StreamEndpoint, kDefaultStreamEndpoint)};
}

TwitterClient readTwitterConfigTokensAndConnect() {
  decodeTextFields(readSettingsFile("twitterConfig.json"),
                   {{"screenName", &twitterConfig.ScreenName},
                    {"consumer_key", &twitterConfig.ConsumerKey},
                    {"consumer_secret", &twitterConfig.ConsumerSecret},
                    {"access_token", &twitterConfig.AccessToken},
                    {"access_token_secret", &twitterConfig.AccessTokenSecret},
                    {"api_endpoint", &twitterConfig.ApiEndpoint},
                    {"stream_endpoint", &twitterConfig.StreamEndpoint}});
  writeLine("twitterConfig.json read comlete");
  writeOut("connecting to twitter api --> ");
  TwitterClient client = twitterClientFor(twitterConfig);
  writeLine("connection successful");
  return client;
}
