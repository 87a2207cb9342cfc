#include <gtest/gtest.h>

#include "platform/secretMask.h"

namespace {

TEST(SecretMask, MasksEveryKnownSecretAsItIsAndInsideAJsonString) {
  addSecret("s3cr\"et\\value");
  addSecret("");  // ignored: it would match everywhere
  static const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"nothing to hide", "nothing to hide"},
      {"raw s3cr\"et\\value and again s3cr\"et\\value", "raw ******** and again ********"},
      // A reflected header inside a JSON answer has its quotes escaped.
      {R"({"seen":"s3cr\"et\\value"})", R"({"seen":"********"})"},
      {"s3cr\"et\\valu", "s3cr\"et\\valu"},
  };
  for (const auto& c : cases) EXPECT_EQ(withSecretsMasked(c.text), c.masked) << c.text;
}

TEST(SecretMask, MasksTheGivenValuesWholeBeforeTheParts) {
  addSecret("tok-123");
  std::string header = R"(OAuth oauth_token="tok-123", oauth_signature="sig%3D")";
  std::string reflected = "{\"detail\":\"saw " + header + "\"}";
  // The value as it reads in JSON: quotation marks escaped.
  std::string escaped =
      R"({"detail":"saw OAuth oauth_token=\"tok-123\", oauth_signature=\"sig%3D\""})";
  EXPECT_EQ(withSecretsMasked(escaped, {header}), R"({"detail":"saw ********"})");
  EXPECT_EQ(withSecretsMasked(reflected, {header}), R"({"detail":"saw ********"})");
  // Without the whole value, the token alone is still masked.
  EXPECT_EQ(withSecretsMasked("oauth_token=tok-123&x=1"), "oauth_token=********&x=1");
}

}  // namespace
