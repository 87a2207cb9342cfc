// The generate answer of the X Chat helper, which wrenrelay-keys reads.
#include <gtest/gtest.h>

#include "twitter_api/xChatHelper.h"

namespace {

// The answer has three outcomes: complete keys, a refusal with its reason, and nullopt for a line
// that is neither.
TEST(XChatHelperGenerateTest, AnOkAnswerNeedsItsPrivateAndPublicKeys) {
  // The version is empty while generate_version is true; both must arrive as sent, without one
  // being filled in from the other.
  std::optional<GeneratedKeys> generated = parseGenerateReply(
      R"({"ok":true,"private_keys":"c2VjcmV0","version":"","generate_version":true,)"
      R"("public_key":{"public_key":"pk","public_key_fingerprint":"fp","signing_public_key":"spk",)"
      R"("identity_public_key_signature":"ipks","signing_public_key_signature":"spks",)"
      R"("registration_method":"m"}})");
  ASSERT_TRUE(generated.has_value());
  EXPECT_TRUE(generated->reply.ok);
  EXPECT_EQ(generated->privateKeys, "c2VjcmV0");
  const PublicKeyRegistration& registration = generated->registration;
  EXPECT_EQ(registration.publicKey, "pk");
  EXPECT_EQ(registration.publicKeyFingerprint, "fp");
  EXPECT_EQ(registration.signingPublicKey, "spk");
  EXPECT_EQ(registration.identityPublicKeySignature, "ipks");
  EXPECT_EQ(registration.signingPublicKeySignature, "spks");
  EXPECT_EQ(registration.registrationMethod, "m");
  EXPECT_EQ(registration.version, "");
  EXPECT_TRUE(registration.generateVersion);

  // The JSON lines each lack something required: the private keys, the key inside public_key, the
  // public_key object, or ok. Success with a part missing must give nullopt, so that no caller
  // stores half a key set.
  for (const char* line : {
           R"({"ok":true,"public_key":{"public_key":"pk"}})",
           R"({"ok":true,"private_keys":"c2VjcmV0","public_key":{}})",
           R"({"ok":true,"private_keys":"c2VjcmV0"})",
           R"({"private_keys":"c2VjcmV0"})",
           "not json",
       }) {
    EXPECT_FALSE(parseGenerateReply(line).has_value()) << line;
  }
  // A refusal needs no keys to be readable. It comes back with a value, so its error text reaches
  // the caller.
  std::optional<GeneratedKeys> refused =
      parseGenerateReply(R"({"ok":false,"error":"the Chat XDK could not generate keys: x"})");
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->reply.ok);
  EXPECT_EQ(refused->reply.error, "the Chat XDK could not generate keys: x");
}

}  // namespace
