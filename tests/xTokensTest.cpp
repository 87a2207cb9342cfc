#include <gtest/gtest.h>

#include "xTokens.h"

using namespace std::chrono_literals;

namespace {

TEST(XTokens, TheFileHoldsWhatItWasGivenAndNothingLess) {
  OAuth2Tokens tokens{"access", "refresh", 1766300000, 7200, "dm.read offline.access"};
  std::optional<OAuth2Tokens> read = xTokensInFile(xTokensFileText(tokens));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->accessToken, "access");
  EXPECT_EQ(read->refreshToken, "refresh");
  EXPECT_EQ(read->expiresAt, 1766300000);
  EXPECT_EQ(read->lifetimeSeconds, 7200);
  EXPECT_EQ(read->scope, "dm.read offline.access");

  static const char* const refused[] = {
      "",
      "garbage",
      R"({"refresh_token":"r","expires_at":1,"expires_in":7200})",
      R"({"access_token":"","refresh_token":"r","expires_at":1,"expires_in":7200})",
      R"({"access_token":"a","expires_at":1,"expires_in":7200})",
      R"({"access_token":"a","refresh_token":"r","expires_at":"1","expires_in":7200})",
      R"({"access_token":"a","refresh_token":"r","expires_at":1,"expires_in":0})",
      R"({"access_token":"a","refresh_token":"r","expires_at":1.5,"expires_in":7200})",
      R"({"access_token":"a","refresh_token":"r","expires_at":1,"expires_in":7200,"scope":5})",
  };
  for (const char* content : refused) EXPECT_FALSE(xTokensInFile(content)) << content;
}

TEST(XTokens, RenewalComesATenthOfTheLifetimeEarlyAtMostThreeMinutes) {
  EXPECT_EQ(renewalMargin(3), 300ms);
  EXPECT_EQ(renewalMargin(600), 60s);
  EXPECT_EQ(renewalMargin(7200), 180s);
}

TEST(XTokens, TheTokenEndpointFollowsTheApiEndpoint) {
  TwitterConfig config;
  config.OAuth2ClientId = "id";
  EXPECT_EQ(oauth2ClientFor(config).tokenEndpoint, "https://api.x.com/2/oauth2/token");
  config.ApiEndpoint = "http://127.0.0.1:8080";
  EXPECT_EQ(oauth2ClientFor(config).tokenEndpoint, "http://127.0.0.1:8080/2/oauth2/token");
}

}  // namespace
