// The built wrenrelay-keys end to end against a stand-in of the X endpoints it
// uses (2/users/me, and GET and POST 2/users/{id}/public_keys, each request's
// OAuth 1.0 signature checked), with X's Chat XDK in the real helper process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "fakeHomeserver.h"
#include "fakeHttpServer.h"
#include "fakeXChatApi.h"
#include "oauthCheck.h"
#include "platform/stateFile.h"
#include "relayProcess.h"

using namespace std::chrono_literals;

namespace {

using Json = nlohmann::ordered_json;

constexpr auto kBound = 60s;
constexpr std::string_view kUserId = "1000";
constexpr std::string_view kPublicKeysPath = "/2/users/1000/public_keys";

// The account's key records as X would list them, and the registrations it
// took. Registering gives the keys the next version.
class FakeKeyApi {
 public:
  FakeKeyApi()
      : server_([this](const RecordedRequest& request, ResponseWriter& writer) {
          handle(request, writer);
        }) {}

  const TwitterKeys& keys() const { return keys_; }
  std::string apiEndpoint() const { return server_.baseUrl() + "/"; }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  // A record already registered elsewhere, with or without a backup
  // configuration.
  void addRecord(Json record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }
  Json records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // Key lists are answered 404 while X lists no key, as X may for an
  // account that never registered one.
  void answerNotFoundWithoutKeys() {
    std::lock_guard lock(mutex_);
    notFoundWithoutKeys_ = true;
  }
  // Registrations are taken, but their answers are lost on the way.
  void loseRegistrationAnswers() {
    std::lock_guard lock(mutex_);
    loseAnswer_ = true;
  }
  // Runs on the connection thread when a registration arrives, before it is
  // answered.
  void onRegistration(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    onRegistration_ = std::move(hook);
  }
  // The next registration gets this answer instead of being taken.
  void refuseNextRegistration(ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(answer);
  }

  size_t registrations() const {
    size_t count = 0;
    for (const RecordedRequest& request : requests()) count += request.method == "POST";
    return count;
  }

 private:
  void handle(const RecordedRequest& request, ResponseWriter& writer) {
    OAuthCheck check = checkOAuth(request, server_.baseUrl(), keys_);
    if (!check.passed) {
      writer.respond(401, Json{{"title", "Unauthorized"}, {"detail", check.problem}}.dump());
      return;
    }
    std::lock_guard lock(mutex_);
    if (request.method == "GET" && request.path == "/2/users/me") {
      writer.respond(
          200,
          Json{{"data", {{"id", kUserId}, {"name", "Relay Owner"}, {"username", "relayowner"}}}}
              .dump());
    } else if (request.method == "GET" && request.path == kPublicKeysPath) {
      if (notFoundWithoutKeys_ && records_.empty()) {
        writer.respond(404, Json{{"title", "Not Found Error"}}.dump());
      } else {
        writer.respond(200, Json{{"data", records_}}.dump());
      }
    } else if (request.method == "POST" && request.path == kPublicKeysPath) {
      if (onRegistration_) onRegistration_();
      if (refusal_) {
        writer.respond(*refusal_);
        refusal_.reset();
        return;
      }
      register_(request, writer);
    } else {
      writer.respond(404, Json{{"title", "Not Found"}}.dump());
    }
  }

  void register_(const RecordedRequest& request, ResponseWriter& writer) {
    Json body = Json::parse(request.body, nullptr, false);
    const Json* key =
        body.is_object() && body.contains("public_key") ? &body["public_key"] : nullptr;
    if (request.header("Content-Type") != "application/json" || key == nullptr ||
        !key->is_object()) {
      writer.respond(400, Json{{"title", "Invalid Request"}}.dump());
      return;
    }
    for (const char* field :
         {"public_key", "signing_public_key", "identity_public_key_signature"}) {
      if (!key->contains(field) || !(*key)[field].is_string() || (*key)[field] == "") {
        writer.respond(400, Json{{"title", "Invalid Request"}, {"detail", field}}.dump());
        return;
      }
    }
    std::string version = std::to_string(1766300000000 + records_.size());
    records_.push_back({{"public_key", (*key)["public_key"]},
                        {"signing_public_key", (*key)["signing_public_key"]},
                        {"identity_public_key_signature", (*key)["identity_public_key_signature"]},
                        {"public_key_version", version}});
    if (loseAnswer_) {
      writer.dropConnection();
      return;
    }
    writer.respond(200, Json{{"data", {{"public_key_version", version}}}}.dump());
  }

  const TwitterKeys keys_;
  mutable std::mutex mutex_;
  Json records_ = Json::array();
  std::optional<ScriptedAnswer> refusal_;
  bool notFoundWithoutKeys_ = false;
  bool loseAnswer_ = false;
  std::function<void()> onRegistration_;
  FakeHttpServer server_;
};

struct KeysRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the built wrenrelay-keys in `dir`; `environment` is added to the
// defaults.
KeysRun runKeys(const TempDir& dir, std::vector<std::string> arguments,
                std::vector<std::pair<std::string, std::string>> environment = {}) {
  RelayOptions options;
  options.binary = WRENRELAY_KEYS_BINARY;
  options.arguments = std::move(arguments);
  options.environment.insert(options.environment.end(), environment.begin(), environment.end());
  RelayProcess process(dir.path(), options);
  std::optional<ProcessEnd> end = process.waitExit(kBound);
  EXPECT_TRUE(end.has_value()) << "wrenrelay-keys did not end";
  return {end ? end->exitCode : -1, process.stdoutText(), process.stderrText()};
}

void writeSettings(const TempDir& dir, const FakeKeyApi& api) {
  TwitterSettings settings;
  settings.screenName = "relayowner";
  settings.keys = api.keys();
  settings.apiEndpoint = api.apiEndpoint();
  writeTwitterConfig(dir, settings);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file in `dir` but the settings.
std::vector<std::string> writtenFiles(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (name != "twitterConfig.json") names.push_back(name);
  }
  return names;
}

// xChatKeys.json with `content`, as only its owner may read it.
void writeKeyFile(const TempDir& dir, std::string_view content) {
  dir.write("xChatKeys.json", content);
  std::filesystem::permissions(
      dir.path() / "xChatKeys.json",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::vector<std::string> secretsOf(const FakeKeyApi& api, const TempDir& dir) {
  std::vector<std::string> secrets{api.keys().consumerSecret, api.keys().accessTokenSecret,
                                   api.keys().accessToken};
  std::filesystem::path keyFile = dir.path() / "xChatKeys.json";
  if (std::filesystem::exists(keyFile)) {
    Json keys = Json::parse(readFile(keyFile), nullptr, false);
    if (keys.is_object() && keys["private_keys"].is_string()) {
      secrets.push_back(keys["private_keys"].get<std::string>());
    }
  }
  return secrets;
}

void expectClean(const KeysRun& run, const FakeKeyApi& api, const TempDir& dir) {
  expectNoSecrets(run.out, secretsOf(api, dir), "standard output");
  expectNoSecrets(run.err, secretsOf(api, dir), "standard error");
}

class KeysCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { writeSettings(dir, api); }

  FakeKeyApi api;
  TempDir dir;
};

TEST_F(KeysCommandTest, GenerateRegistersTheKeysThenWritesTheFileOnlyTheOwnerMayRead) {
  KeysRun run = runKeys(dir, {"generate"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  expectClean(run, api, dir);

  ASSERT_EQ(api.registrations(), 1u);
  Json records = api.records();
  ASSERT_EQ(records.size(), 1u);
  std::filesystem::path keyFile = dir.path() / "xChatKeys.json";
  struct stat status {};
  ASSERT_EQ(::stat(keyFile.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  Json keys = Json::parse(readFile(keyFile), nullptr, false);
  ASSERT_TRUE(keys.is_object());
  EXPECT_EQ(keys["key_version"], records[0]["public_key_version"]);
  EXPECT_FALSE(keys["private_keys"].get<std::string>().empty());
  EXPECT_EQ(writtenFiles(dir), std::vector<std::string>{"xChatKeys.json"});
  EXPECT_NE(run.out.find("xChatKeys.json written: X Chat keys version " +
                         records[0]["public_key_version"].get<std::string>()),
            std::string::npos)
      << run.out;

  // The XDK takes the file's keys as the ones X now lists.
  KeysRun checked = runKeys(dir, {"status"});
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("xChatKeys.json: matches the keys X lists"), std::string::npos)
      << checked.out;
  expectClean(checked, api, dir);
}

TEST_F(KeysCommandTest, GenerateTakesNotFoundForAnAccountWithoutKeys) {
  api.answerNotFoundWithoutKeys();
  KeysRun run = runKeys(dir, {"generate"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(api.registrations(), 1u);
  EXPECT_EQ(runKeys(dir, {"status"}).exitCode, 0);
}

// The "Max core file size" line of /proc/<pid>/limits.
std::string coreLimitOf(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max core file size", 0) == 0) return line;
  }
  return "";
}

TEST_F(KeysCommandTest, NeitherTheCommandNorItsHelperCanLeaveACoreFile) {
  std::atomic<pid_t> keysPid{-1};
  std::mutex limitsMutex;
  std::vector<std::string> limits;
  // The helper runs while the keys are registered.
  api.onRegistration([&] {
    std::vector<std::string> seen{coreLimitOf(keysPid)};
    for (pid_t child : liveChildrenOf(keysPid)) seen.push_back(coreLimitOf(child));
    std::lock_guard lock(limitsMutex);
    limits = seen;
  });
  RelayOptions options;
  options.binary = WRENRELAY_KEYS_BINARY;
  options.arguments = {"generate"};
  RelayProcess process(dir.path(), options);
  keysPid = process.pid();
  std::optional<ProcessEnd> end = process.waitExit(kBound);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->exitCode, 0) << process.stderrText();
  std::lock_guard lock(limitsMutex);
  ASSERT_EQ(limits.size(), 2u) << "the command and its helper";
  for (const std::string& line : limits) {
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^Max core file size\s+0\s+0\s)"))) << line;
  }
}

TEST_F(KeysCommandTest, WithoutNodeJsNothingIsRegisteredAndNothingChecked) {
  std::vector<std::pair<std::string, std::string>> noNode{{"PATH", "/nonexistent"}};
  KeysRun generate = runKeys(dir, {"generate"}, noNode);
  EXPECT_EQ(generate.exitCode, 1);
  EXPECT_NE(generate.err.find("Node.js is not installed"), std::string::npos) << generate.err;
  EXPECT_EQ(api.registrations(), 0u);
  EXPECT_TRUE(writtenFiles(dir).empty());

  ASSERT_EQ(runKeys(dir, {"generate"}).exitCode, 0);
  KeysRun status = runKeys(dir, {"status"}, noNode);
  EXPECT_EQ(status.exitCode, 1);
  EXPECT_NE(status.out.find("xChatKeys.json: cannot be checked: Node.js is not installed"),
            std::string::npos)
      << status.out;
}

TEST_F(KeysCommandTest, GenerateRefusesAnAccountThatAlreadyHasKeys) {
  api.addRecord({{"public_key", "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE"},
                 {"signing_public_key", "BAAA"},
                 {"identity_public_key_signature", "AAAA"},
                 {"public_key_version", "1766000000000"}});
  KeysRun run = runKeys(dir, {"generate"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("X already lists X Chat public keys for the account (version "
                         "1766000000000): new keys would leave its other X Chat clients with keys "
                         "X no longer lists"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("wrenrelay-keys unlock"), std::string::npos) << run.out;
  EXPECT_EQ(api.registrations(), 0u);
  EXPECT_TRUE(writtenFiles(dir).empty());
}

TEST_F(KeysCommandTest, GenerateKeepsAnExistingFileUnlessToldToReplaceIt) {
  dir.write("xChatKeys.json", "{\"private_keys\":\"old\",\"key_version\":\"1\"}\n");
  KeysRun refused = runKeys(dir, {"generate"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.out.find("xChatKeys.json already exists: generate writes over it only with "
                             "--replace"),
            std::string::npos)
      << refused.out;
  EXPECT_TRUE(api.requests().empty());
  EXPECT_EQ(readFile(dir.path() / "xChatKeys.json"),
            "{\"private_keys\":\"old\",\"key_version\":\"1\"}\n");

  KeysRun replaced = runKeys(dir, {"generate", "--replace"});
  ASSERT_EQ(replaced.exitCode, 0) << replaced.out << replaced.err;
  Json keys = Json::parse(readFile(dir.path() / "xChatKeys.json"), nullptr, false);
  EXPECT_EQ(keys["key_version"], api.records()[0]["public_key_version"]);
  EXPECT_EQ(writtenFiles(dir), std::vector<std::string>{"xChatKeys.json"});
  expectClean(replaced, api, dir);
}

TEST_F(KeysCommandTest, GenerateWritesNothingWhenXRefusesTheRegistration) {
  api.refuseNextRegistration(answerWith(
      400, Json{{"title", "Invalid Request"}, {"detail", "The public key is not valid"}}.dump()));
  KeysRun run = runKeys(dir, {"generate"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("X did not register the new public keys: POST "), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("/2/users/1000/public_keys: status 400: The public key is not valid"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(writtenFiles(dir).empty());
  expectClean(run, api, dir);
}

TEST_F(KeysCommandTest, AnAnswerLostAfterXTookTheKeysStillLeavesTheFile) {
  api.loseRegistrationAnswers();
  KeysRun run = runKeys(dir, {"generate"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // libcurl sends a request again when the connection it reused dies before
  // an answer, so X may have taken the keys twice: the newest version counts.
  Json records = api.records();
  ASSERT_GE(records.size(), 1u);
  Json keys = Json::parse(readFile(dir.path() / "xChatKeys.json"), nullptr, false);
  EXPECT_EQ(keys["key_version"], records.back()["public_key_version"]);
  EXPECT_EQ(runKeys(dir, {"status"}).exitCode, 0);
}

TEST_F(KeysCommandTest, StatusSaysWhatToDoInEachState) {
  KeysRun none = runKeys(dir, {"status"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.out,
            "account: @relayowner (1000)\n"
            "X Chat public keys at X: none\n"
            "xChatKeys.json: none\n"
            "next: wrenrelay-keys generate makes the account's X Chat keys and this file\n");

  // A file of keys X does not list, for an account without any.
  FakeKeyApi other;
  TempDir otherDir;
  writeSettings(otherDir, other);
  ASSERT_EQ(runKeys(otherDir, {"generate"}).exitCode, 0);
  Json otherKeys = Json::parse(readFile(otherDir.path() / "xChatKeys.json"));
  writeKeyFile(dir, otherKeys.dump());
  KeysRun unknown = runKeys(dir, {"status"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(
      unknown.out.find("xChatKeys.json: holds keys X does not list for the account\n"
                       "next: wrenrelay-keys generate --replace makes and registers new keys"),
      std::string::npos)
      << unknown.out;
  std::filesystem::remove(dir.path() / "xChatKeys.json");

  ASSERT_EQ(runKeys(dir, {"generate"}).exitCode, 0);
  std::string version = api.records()[0]["public_key_version"].get<std::string>();
  std::filesystem::path keyFile = dir.path() / "xChatKeys.json";

  std::filesystem::permissions(keyFile, std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  KeysRun readable = runKeys(dir, {"status"});
  EXPECT_EQ(readable.exitCode, 1);
  EXPECT_NE(readable.out.find(
                "xChatKeys.json: cannot be used: may be read or written by others than its owner"),
            std::string::npos)
      << readable.out;

  // Keys X does not list under the version it lists: another account's.
  otherKeys["key_version"] = version;
  writeKeyFile(dir, otherKeys.dump());
  KeysRun mismatched = runKeys(dir, {"status"});
  EXPECT_EQ(mismatched.exitCode, 1);
  EXPECT_NE(mismatched.out.find("xChatKeys.json: does not match the keys X lists: the keys do "
                                "not match the public key registered for the account"),
            std::string::npos)
      << mismatched.out;
  expectClean(mismatched, api, dir);

  otherKeys["key_version"] = "1";
  writeKeyFile(dir, otherKeys.dump());
  KeysRun unlisted = runKeys(dir, {"status"});
  EXPECT_EQ(unlisted.exitCode, 1);
  EXPECT_NE(unlisted.out.find("xChatKeys.json: does not match the keys X lists: X lists no public "
                              "key under its key_version 1"),
            std::string::npos)
      << unlisted.out;

  std::filesystem::remove(keyFile);
  KeysRun missing = runKeys(dir, {"status"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.out.find("X Chat public keys at X: version " + version), std::string::npos)
      << missing.out;
  EXPECT_NE(missing.out.find(
                "next: the account already uses X Chat, so its keys are in X's secure key backup"),
            std::string::npos)
      << missing.out;
}

TEST_F(KeysCommandTest, UnlockSaysWhatTheBackupAllowsAndWritesNothing) {
  struct Case {
    const char* name;
    Json config;
    std::string line;
  } cases[] = {
      {"no backup configuration", nullptr,
       "the account's key record (version 1766000000000) holds no secure key backup "
       "configuration"},
      {"a backup that says its guess limit",
       {{"key_store_token_map_json", "{\"realms\":[]}"}, {"max_guess_count", 10}},
       "secure key backup: configured for keys version 1766000000000, 10 wrong PINs allowed "
       "before it locks"},
  };
  for (const Case& c : cases) {
    FakeKeyApi keyApi;
    TempDir workDir;
    writeSettings(workDir, keyApi);
    Json record = {{"public_key", "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE"},
                   {"signing_public_key", "BAAA"},
                   {"identity_public_key_signature", "AAAA"},
                   {"public_key_version", "1766000000000"}};
    if (!c.config.is_null()) record["juicebox_config"] = c.config;
    keyApi.addRecord(record);
    KeysRun run = runKeys(workDir, {"unlock"});
    EXPECT_EQ(run.exitCode, 1) << c.name;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << c.name << ":\n" << run.out;
    EXPECT_TRUE(writtenFiles(workDir).empty()) << c.name;
    EXPECT_EQ(keyApi.registrations(), 0u) << c.name;
  }

  KeysRun nothing = runKeys(dir, {"unlock"});
  EXPECT_EQ(nothing.exitCode, 1);
  EXPECT_NE(nothing.out.find("X lists no X Chat public keys for the account, so there is nothing "
                             "to recover"),
            std::string::npos)
      << nothing.out;
}

TEST_F(KeysCommandTest, BadCredentialsEndWithTheLikelyCause) {
  TwitterSettings settings;
  settings.keys = api.keys();
  settings.keys.accessTokenSecret = "not-the-secret";
  settings.apiEndpoint = api.apiEndpoint();
  writeTwitterConfig(dir, settings);
  KeysRun run = runKeys(dir, {"status"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("the account check failed: GET "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("status 401"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\"Read, write and Direct Messages\""), std::string::npos) << run.err;
  expectNoSecrets(run.err, {"not-the-secret", api.keys().consumerSecret}, "standard error");
}

// The X Chat intake end to end on a key file that generate made: the world's
// people write to the account's registered keys, and the relay reads them.
TEST_F(KeysCommandTest, TheIntakeRelaysWithTheFileGenerateMade) {
  ASSERT_EQ(runKeys(dir, {"generate"}).exitCode, 0);
  Json keys = Json::parse(readFile(dir.path() / "xChatKeys.json"));
  Json record = api.records()[0];
  ASSERT_FALSE(keys.is_discarded());

  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  Json script = {
      {"account",
       {{"user_id", std::string(kUserId)},
        {"username", "relayowner"},
        {"private_keys", keys["private_keys"]},
        {"public_key_record", record}}},
      {"people", {{{"user_id", "2001"}, {"username", "alice"}}}},
      {"conversations", {{{"id", "1000-2001"}, {"members", {"1000", "2001"}}}}},
      {"start_msec", std::to_string(now - 3600000)},
      {"steps",
       {{{"kind", "message"}, {"conversation", "1000-2001"}, {"sender", "2001"}, {"text", "old"}},
        {{"kind", "message"},
         {"conversation", "1000-2001"},
         {"sender", "2001"},
         {"text", "hello from alice"},
         {"created_at_msec", std::to_string(now + 600000)}}}}};
  nlohmann::json world = buildXChatWorld(nlohmann::json::parse(script.dump()));
  ASSERT_FALSE(world.is_null());
  FakeXChatApi chatApi(world, 0);
  FakeHomeserver homeserver;
  writeMatrixConfig(dir, matrixSettingsFor(homeserver));
  writeTwitterConfig(dir, twitterSettingsFor(chatApi));

  RelayProcess relay(dir.path());
  ASSERT_TRUE(relay.waitForStdout("not forwarded\n", kBound)) << relay.stderrText();
  chatApi.releaseThrough(1);
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  std::vector<DeliveredEvent> delivered = homeserver.events();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_NE(delivered[0].body.find("@alice: hello from alice"), std::string::npos)
      << delivered[0].body;
  relay.signal(SIGTERM);
  relay.waitExit(kBound);
  std::vector<std::string> secrets = secretsOf(api, dir);
  secrets.push_back(homeserver.account().password);
  expectNoSecrets(relay.stdoutText(), secrets, "the relay's standard output");
  expectNoSecrets(relay.stderrText(), secrets, "the relay's standard error");
}

TEST(KeysCommandOAuth2Test, WithTheClientKeysStatusAsksXWithBearerTokensUnderTheLock) {
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  Json script = {{"account", {{"user_id", std::string(kUserId)}, {"username", "relayowner"}}},
                 {"people", {{{"user_id", "2001"}, {"username", "alice"}}}},
                 {"conversations", {{{"id", "1000-2001"}, {"members", {"1000", "2001"}}}}},
                 {"start_msec", std::to_string(now - 3600000)},
                 {"steps",
                  {{{"kind", "message"},
                    {"conversation", "1000-2001"},
                    {"sender", "2001"},
                    {"text", "hello"}}}}};
  nlohmann::json world = buildXChatWorld(nlohmann::json::parse(script.dump()));
  ASSERT_FALSE(world.is_null());
  FakeXChatApi chatApi(world, 0);
  chatApi.refuseOAuth1();
  TempDir dir;
  TwitterSettings settings;
  settings.screenName = "relayowner";
  settings.keys = chatApi.keys();
  settings.apiEndpoint = chatApi.apiEndpoint();
  const OAuth2App& app = chatApi.tokenEndpoint().app();
  settings.moreMembers = {{"oauth2_client_id", Json(app.clientId).dump()},
                          {"oauth2_client_secret", Json(app.clientSecret).dump()}};
  writeTwitterConfig(dir, settings);
  writeKeyFile(dir, Json{{"private_keys", world["account"]["private_keys"]},
                         {"key_version", world["account"]["key_version"]}}
                        .dump());

  {
    // While another program holds the directory's lock, nothing is asked.
    StateLockAttempt held = tryStateLock((dir.path() / "wrenrelay.lock").string());
    ASSERT_TRUE(held.lock.has_value()) << held.failure;
    KeysRun refused = runKeys(dir, {"status"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("runs in this directory and owns xTokens.json"), std::string::npos)
        << refused.err;
    EXPECT_EQ(chatApi.tokenEndpoint().exchanges(), 0);
  }

  KeysRun run = runKeys(dir, {"status"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(chatApi.tokenEndpoint().exchanges(), 1);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "xTokens.json"));
  std::vector<std::string> secrets{settings.keys.consumerSecret, settings.keys.accessToken,
                                   settings.keys.accessTokenSecret, app.clientSecret,
                                   world["account"]["private_keys"].get<std::string>()};
  for (const std::string& issued : chatApi.tokenEndpoint().issuedSecrets()) {
    secrets.push_back(issued);
  }
  expectNoSecrets(run.out, secrets, "standard output");
  expectNoSecrets(run.err, secrets, "standard error");
}

constexpr std::string_view kUsage =
    "usage: wrenrelay-keys COMMAND\n"
    "  authorize             get OAuth 2.0 user tokens for the app (xTokens.json) through the "
    "browser\n"
    "  status                what X holds for the account, and whether xChatKeys.json matches it\n"
    "  generate [--replace]  new X Chat keys for an account without any, registered, in "
    "xChatKeys.json\n"
    "  unlock                what the secure key backup of an account that uses X Chat allows\n";

TEST(KeysCommandLineTest, AnythingButACommandGetsTheUsage) {
  TempDir dir;
  for (std::vector<std::string> arguments :
       std::vector<std::vector<std::string>>{{},
                                             {"stats"},
                                             {"status", "--replace"},
                                             {"generate", "-f"},
                                             {"generate", "--replace", "--replace"},
                                             {"unlock", "1234"}}) {
    KeysRun run = runKeys(dir, arguments);
    EXPECT_EQ(run.exitCode, 2) << testing::PrintToString(arguments);
    EXPECT_EQ(run.err, kUsage);
    EXPECT_EQ(run.out, "");
  }
  KeysRun help = runKeys(dir, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out, kUsage);
  // Nothing was asked of X, and nothing written.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
