/*
 * Checks the JSON exchanged when public keys are registered with X and looked up again.
 * backupConfigOf() finds the backup settings of one key version in a lookup answer,
 * registrationBody() writes the request, and decodeRegistration() reads the version or the error
 * code from its answer. Both readers must cope with several answer shapes and with broken input,
 * so the last test also runs the fuzz target's stored inputs through the rules in keyInvariants.h.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../../fuzz/keyInvariants.h"
#include "twitter_api/keyRegistration.h"

namespace {

// An empty settings object counts as present, while null or a missing one does not. The version is
// compared as text, so the number 5 matches "5". In the case with versions 4 and 5 the settings
// belong to 4, and asking for 5 must not borrow them.
TEST(KeyRegistrationTest, TheBackupConfigurationIsTheNamedVersionsRecords) {
  static const struct {
    const char* body;
    const char* version;
    bool present;
    // Absent when X gives no usable count: a missing value and -1 both end up here, without a
    // change to whether the settings are present.
    std::optional<std::uint64_t> guesses;
  } cases[] = {
      {R"({"data":[{"public_key":"A","public_key_version":"5","juicebox_config":{"max_guess_count":10}}]})",
       "5", true, 10},
      // Older answers: "version", a number, and "token_map".
      {R"({"data":[{"public_key":"A","version":5,"token_map":{"max_guess_count":3,"realms":[]}}]})",
       "5", true, 3},
      {R"({"data":[{"public_key":"A","public_key_version":"5","juicebox_config":{}}]})", "5", true,
       std::nullopt},
      {R"({"data":[{"public_key":"A","public_key_version":"5","juicebox_config":null}]})", "5",
       false, std::nullopt},
      {R"({"data":[{"public_key":"A","public_key_version":"5"}]})", "5", false, std::nullopt},
      // Only the named version counts.
      {R"({"data":[{"public_key":"A","public_key_version":"4","juicebox_config":{}},
                   {"public_key":"B","public_key_version":"5"}]})",
       "5", false, std::nullopt},
      {R"({"data":{"public_key":"A","juicebox_config":{"max_guess_count":20}}})", "", true, 20},
      {R"({"data":[{"public_key":"A","juicebox_config":{"max_guess_count":-1}}]})", "", true,
       std::nullopt},
      {R"({"data":[]})", "", false, std::nullopt},
      {R"({"errors":[{"title":"Not Found"}]})", "", false, std::nullopt},
      {"[1]", "", false, std::nullopt},
      {"not json", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    BackupConfig config = backupConfigOf(c.body, c.version);
    EXPECT_EQ(config.present, c.present) << c.body;
    EXPECT_EQ(config.maxGuessCount, c.guesses) << c.body;
  }
}

TEST(KeyRegistrationTest, TheBackupClientGetsJuiceboxConfigAsXGaveIt) {
  // The first field is a string that itself holds JSON, so its escaped quotes have to survive
  // being taken out of the answer.
  std::string config =
      R"({"key_store_token_map_json":"{\"realms\":[{\"id\":\"01\",\"address\":\"https://r/\"}]}",)"
      R"("token_map":[{"key":"01","value":{"address":"https://r/","token":"t"}}],"max_guess_count":20})";
  BackupConfig backup = backupConfigOf(
      R"({"data":[{"public_key":"A","public_key_version":"5","juicebox_config":)" + config + "}]}",
      "5");
  EXPECT_TRUE(backup.present);
  // Compared as parsed JSON, because the order of keys and the spacing may change on the way
  // through.
  EXPECT_EQ(nlohmann::json::parse(backup.juiceboxConfig), nlohmann::json::parse(config));
  // The older bare shape has no juicebox_config for the client.
  EXPECT_EQ(backupConfigOf(R"({"data":{"public_key":"A","token_map":[]}})", "").juiceboxConfig, "");
}

TEST(KeyRegistrationTest, TheBodyCarriesEveryPublicFieldAndTheVersionOnlyWhenThereIsOne) {
  // The values are assigned by position, so reordering the struct's fields would silently swap
  // them here. The empty one before true is the version.
  PublicKeyRegistration registration{"pk", "fp", "spk", "ipks", "spks", "method", "", true};
  nlohmann::json body = nlohmann::json::parse(registrationBody(registration));
  // The whole body is compared, so a "version" key written for the empty version would fail the
  // test.
  EXPECT_EQ(body, nlohmann::json::parse(R"({"public_key":{
      "identity_public_key_signature":"ipks","public_key":"pk","public_key_fingerprint":"fp",
      "registration_method":"method","signing_public_key":"spk","signing_public_key_signature":"spks"},
      "generate_version":true})"));
  registration.version = "17";
  registration.generateVersion = false;
  body = nlohmann::json::parse(registrationBody(registration));
  EXPECT_EQ(body["version"], "17");
  EXPECT_EQ(body["generate_version"], false);
}

// A version may come as a string or as a number and is returned as text. "v1" is not all digits,
// so the answer counts as decoded but has no version. Only a body that is no JSON object is not
// decoded.
TEST(KeyRegistrationTest, TheAnswerGivesTheVersionOrXsErrorCode) {
  static const struct {
    const char* body;
    bool decoded;
    const char* version;
    const char* errorCode;
  } cases[] = {
      {R"({"data":{"public_key_version":"1766300000000","juicebox_config":{}}})", true,
       "1766300000000", ""},
      {R"({"data":{"version":1766300000001}})", true, "1766300000001", ""},
      {R"({"data":{"version":"v1"}})", true, "", ""},
      {R"({"data":{"error_code":"KeyAlreadyRegistered"}})", true, "", "KeyAlreadyRegistered"},
      {R"({"meta":{}})", true, "", ""},
      {"[]", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::optional<RegistrationAnswer> answer = decodeRegistration(c.body);
    ASSERT_EQ(answer.has_value(), c.decoded) << c.body;
    // A refused body has no fields to compare.
    if (!answer) continue;
    EXPECT_EQ(answer->version, c.version) << c.body;
    EXPECT_EQ(answer->errorCode, c.errorCode) << c.body;
  }
}

// The fuzz target's seeds keep its rules too (and so do the inputs it once
// broke, kept beside them).
TEST(KeyRegistrationTest, TheFuzzSeedsKeepTheDecodersRules) {
  namespace fs = std::filesystem;
  fs::path fuzz = fs::path(WRENRELAY_SOURCE_DIR) / "fuzz";
  size_t seen = 0;
  for (const fs::path& folder :
       {fuzz / "corpus" / "keyAnswers", fuzz / "regressions" / "keyAnswers"}) {
    // Either folder may be absent; the count after the loops catches the case where both are.
    if (!fs::exists(folder)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      // Opened as binary so that the bytes reach the check exactly as stored.
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      // An empty string means that no rule was broken; otherwise the text names the fault.
      EXPECT_EQ(fuzzing::keyAnswersFault(content.str()), "") << entry.path();
      ++seen;
    }
  }
  // Without this the test would pass with no input read at all.
  EXPECT_GT(seen, 0u);
}

}  // namespace
