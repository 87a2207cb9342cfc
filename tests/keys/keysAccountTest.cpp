// The fingerprint wrenrelay-keys prints beside a public key.
#include <gtest/gtest.h>

#include "keys/keysAccount.h"

namespace {

TEST(FingerprintNote, IsTheSha256OfTheDecodedKeyInLowerCaseHex) {
  static const struct {
    const char* key;
    const char* note;
  } cases[] = {
      // SHA-256 of "abc": FIPS 180-2, appendix B.1.
      {"YWJj",
       ", public key fingerprint "
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", ""},
      {"YWJ", ""},
      {"YW!j", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fingerprintNote(c.key), c.note) << c.key;
}

}  // namespace
