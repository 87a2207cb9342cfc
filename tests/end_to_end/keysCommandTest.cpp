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

#include "fakeBackupRealm.h"
#include "fakeHomeserver.h"
#include "fakeHttpServer.h"
#include "fakeXChatApi.h"
#include "oauthCheck.h"
#include "platform/stateFile.h"
#include "relayProcess.h"

using namespace std::chrono_literals;

namespace {

using Json = nlohmann::ordered_json;

// Upper limit for each wait on a process, a prompt or an event. A wait that succeeds returns as
// soon as it is met, so the full time is spent only when something hangs, and then the test fails.
constexpr auto kBound = 60s;
// Tied to kPublicKeysPath, which spells the same ID out, and to the conversation ID 1000-2001 in
// the scripts below: a change here has to be made there too.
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
  // Does not take mutex_: the server keeps its own list, so registrations() can be called without
  // the lock that guards the key records.
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  // A record already registered elsewhere, with or without a backup
  // configuration.
  void addRecord(Json record) {
    // The test thread sets the fake up while the connection thread may be answering, so every
    // setter takes the lock that handle holds.
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }
  Json records() const {
    // Returns a copy made under the lock, so the caller can go on reading it while further
    // registrations come in.
    std::lock_guard lock(mutex_);
    return records_;
  }
  // Key lists are answered 404 while X lists no key, as X may for an
  // account that never registered one.
  void answerNotFoundWithoutKeys() {
    // Counts only as long as records_ is empty: after a first registration the same GET is
    // answered 200 with the list, which is what lets a status after generate succeed.
    std::lock_guard lock(mutex_);
    notFoundWithoutKeys_ = true;
  }
  // Registrations are taken, but their answers are lost on the way.
  void loseRegistrationAnswers() {
    // Stays set for the life of the fake, so a request that is sent again is taken and loses its
    // answer as well.
    std::lock_guard lock(mutex_);
    loseAnswer_ = true;
  }
  // Runs on the connection thread when a registration arrives, before it is
  // answered.
  void onRegistration(std::function<void()> hook) {
    // handle calls the hook with mutex_ held, and std::mutex cannot be taken twice by one thread:
    // a hook that called records(), addRecord() or another setter would hang.
    std::lock_guard lock(mutex_);
    onRegistration_ = std::move(hook);
  }
  // The next registration gets this answer instead of being taken.
  void refuseNextRegistration(ScriptedAnswer answer) {
    // Serves one registration: handle clears it once it is sent, and the next POST is taken as
    // usual.
    std::lock_guard lock(mutex_);
    refusal_ = std::move(answer);
  }

  // Counts POST requests, not keys taken: one that was refused, or sent twice by the HTTP client,
  // counts too. Zero therefore shows that the command never tried.
  size_t registrations() const {
    size_t count = 0;
    for (const RecordedRequest& request : requests()) count += request.method == "POST";
    return count;
  }

 private:
  void handle(const RecordedRequest& request, ResponseWriter& writer) {
    // Checked before anything else and before the lock is taken; it needs only the constant keys_
    // and the server's address. A wrong signature gets 401 on every path, with what was wrong as
    // the detail.
    OAuthCheck check = checkOAuth(request, server_.baseUrl(), keys_);
    if (!check.passed) {
      writer.respond(401, Json{{"title", "Unauthorized"}, {"detail", check.problem}}.dump());
      return;
    }
    // Held to the end of the answer, so a list request never sees a registration half done.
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
        writer.respond(200, Json{{"data", askedFields(request, records_)}}.dump());
      }
    } else if (request.method == "POST" && request.path == kPublicKeysPath) {
      // Runs before the refusal and before the keys are taken, while the command is still waiting
      // for its answer. That wait is the moment at which a test can look at the live process and
      // its helper.
      if (onRegistration_) onRegistration_();
      if (refusal_) {
        writer.respond(*refusal_);
        // Without the reset each later registration would be refused too.
        refusal_.reset();
        return;
      }
      register_(request, writer);
    } else {
      writer.respond(404, Json{{"title", "Not Found"}}.dump());
    }
  }

  // As X answers: with public_key.fields, only the fields it names.
  static Json askedFields(const RecordedRequest& request, const Json& records) {
    // Stays empty when the query has no public_key.fields, which is different from an empty list:
    // without the parameter whole records are answered, with an empty one each record would come
    // back as an empty object.
    std::optional<std::string> asked;
    for (const auto& [name, value] : formPairs(request.query)) {
      // The commas at both ends make each name match whole. Asked for public_key_version, the text
      // is ",public_key_version,", in which ",public_key," is not found; a bare search for
      // public_key would match and hand out a field nobody asked for.
      if (name == "public_key.fields") asked = "," + value + ",";
    }
    if (!asked) return records;
    Json answered = Json::array();
    for (const Json& record : records) {
      Json kept = Json::object();
      for (const auto& [field, value] : record.items()) {
        // This is how juicebox_config stays out of the answer unless the command names it, so a
        // command that forgot to ask for the backup configuration would see an account without a
        // backup.
        if (asked->find("," + field + ",") != std::string::npos) kept[field] = value;
      }
      answered.push_back(kept);
    }
    return answered;
  }

  void register_(const RecordedRequest& request, ResponseWriter& writer) {
    // The false turns exceptions off: a body that is no JSON becomes a discarded value, fails
    // is_object below and gets a 400 instead of throwing on the connection thread.
    Json body = Json::parse(request.body, nullptr, false);
    // The body wraps the key in an object of the same name, {"public_key": {"public_key": "...",
    // ...}}, so key is the outer member and holds the three fields. It points into body and is
    // valid only as long as body is.
    const Json* key =
        body.is_object() && body.contains("public_key") ? &body["public_key"] : nullptr;
    if (request.header("Content-Type") != "application/json" || key == nullptr ||
        !key->is_object()) {
      writer.respond(400, Json{{"title", "Invalid Request"}}.dump());
      return;
    }
    // A field that is missing, not a string or empty is refused with its name as the detail, so a
    // failing test shows which one the command left out.
    for (const char* field :
         {"public_key", "signing_public_key", "identity_public_key_signature"}) {
      if (!key->contains(field) || !(*key)[field].is_string() || (*key)[field] == "") {
        writer.respond(400, Json{{"title", "Invalid Request"}, {"detail", field}}.dump());
        return;
      }
    }
    // Counts up with the list: the first key registered for an empty account gets 1766300000000,
    // the next 1766300000001. The last record is thus the newest, which tests rely on when they
    // read records().back().
    std::string version = std::to_string(1766300000000 + records_.size());
    // The four pairs become one object appended to the array, flat as in a key list and without
    // the wrapping of the request.
    records_.push_back({{"public_key", (*key)["public_key"]},
                        {"signing_public_key", (*key)["signing_public_key"]},
                        {"identity_public_key_signature", (*key)["identity_public_key_signature"]},
                        {"public_key_version", version}});
    // Comes after the record is stored: X has the keys, and only the answer with their version is
    // missing. Dropping the connection before the push would test a registration that never
    // happened.
    if (loseAnswer_) {
      writer.dropConnection();
      return;
    }
    writer.respond(200, Json{{"data", {{"public_key_version", version}}}}.dump());
  }

  // Constant, so the connection thread may check signatures with it without the lock.
  const TwitterKeys keys_;
  // Guards the records and all the switches below it except the server. Mutable because records()
  // is const.
  mutable std::mutex mutex_;
  Json records_ = Json::array();
  std::optional<ScriptedAnswer> refusal_;
  bool notFoundWithoutKeys_ = false;
  bool loseAnswer_ = false;
  std::function<void()> onRegistration_;
  // Must stay the last member. Its handler uses the members above, so they have to be built before
  // the server can take a request, and since members are destroyed in reverse order the server
  // goes first, while they still exist.
  FakeHttpServer server_;
};

// The exit code stays -1 for a run that did not end in time, so it equals none of the codes 0, 1
// and 2 that tests expect.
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
  // Output is read only after this wait, so the texts returned are those of a finished run.
  std::optional<ProcessEnd> end = process.waitExit(kBound);
  // An EXPECT and not an ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one. The caller still gets the output gathered so far.
  EXPECT_TRUE(end.has_value()) << "wrenrelay-keys did not end";
  return {end ? end->exitCode : -1, process.stdoutText(), process.stderrText()};
}

// Points the command at the fake with the very keys the fake checks signatures with. The screen
// name is the username that 2/users/me answers, so the account check finds the owner it expects.
void writeSettings(const TempDir& dir, const FakeKeyApi& api) {
  TwitterSettings settings;
  settings.screenName = "relayowner";
  settings.keys = api.keys();
  settings.apiEndpoint = api.apiEndpoint();
  writeTwitterConfig(dir, settings);
}

// A missing file reads as an empty string, without an error. Callers that parse it with exceptions
// off get a discarded value; the others throw and so fail their test.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file in `dir` but the settings.
std::vector<std::string> writtenFiles(const TempDir& dir) {
  // Directory order is not specified, so tests compare the result only with an empty list or with
  // a single name. A temporary file left behind by a write shows up here as an extra name.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (name != "twitterConfig.json") names.push_back(name);
  }
  return names;
}

// xChatKeys.json with `content`, as only its owner may read it.
void writeKeyFile(const TempDir& dir, std::string_view content) {
  // The mode is replaced, not added to, after the write: whatever the umask gave, the file ends as
  // 0600. With more than that, status would stop at the permissions and never compare the keys.
  dir.write("xChatKeys.json", content);
  std::filesystem::permissions(
      dir.path() / "xChatKeys.json",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Reads the key file at the time of the call, so the private keys are in the list only while the
// file exists. Before generate, or after the file is removed, the list holds the three account
// credentials alone.
std::vector<std::string> secretsOf(const FakeKeyApi& api, const TempDir& dir) {
  std::vector<std::string> secrets{api.keys().consumerSecret, api.keys().accessTokenSecret,
                                   api.keys().accessToken};
  std::filesystem::path keyFile = dir.path() / "xChatKeys.json";
  if (std::filesystem::exists(keyFile)) {
    Json keys = Json::parse(readFile(keyFile), nullptr, false);
    // A file without private_keys gives a null here, which is not a string, so a damaged or
    // partial key file adds nothing instead of throwing.
    if (keys.is_object() && keys["private_keys"].is_string()) {
      secrets.push_back(keys["private_keys"].get<std::string>());
    }
  }
  return secrets;
}

// Call it while the key file the run used or wrote is still in place; otherwise the search covers
// the credentials but not the private keys.
void expectClean(const KeysRun& run, const FakeKeyApi& api, const TempDir& dir) {
  expectNoSecrets(run.out, secretsOf(api, dir), "standard output");
  expectNoSecrets(run.err, secretsOf(api, dir), "standard error");
}

// Each test starts from an account without keys and a directory holding nothing but the settings.
// Both are its own, so tests share no state.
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
  // A copy of what the fake took, so the version in the file can be compared with the one X gave
  // and not with a fixed number.
  Json records = api.records();
  ASSERT_EQ(records.size(), 1u);
  std::filesystem::path keyFile = dir.path() / "xChatKeys.json";
  struct stat status {};
  ASSERT_EQ(::stat(keyFile.c_str(), &status), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
  // none of those may be set either.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  Json keys = Json::parse(readFile(keyFile), nullptr, false);
  ASSERT_TRUE(keys.is_object());
  EXPECT_EQ(keys["key_version"], records[0]["public_key_version"]);
  EXPECT_FALSE(keys["private_keys"].get<std::string>().empty());
  // The key file alone: nothing that was used on the way to writing it may remain, since it would
  // hold the private keys too.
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

// The command has to read a 404 on the key list as "no keys yet" and go on, not as a failed
// request. The status afterwards gets the list with 200, as records_ is no longer empty.
TEST_F(KeysCommandTest, GenerateTakesNotFoundForAnAccountWithoutKeys) {
  api.answerNotFoundWithoutKeys();
  KeysRun run = runKeys(dir, {"generate"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(api.registrations(), 1u);
  EXPECT_EQ(runKeys(dir, {"status"}).exitCode, 0);
}

// The "Max core file size" line of /proc/<pid>/limits.
std::string coreLimitOf(pid_t pid) {
  // For a process that has ended the file cannot be opened, the loop does not run and the result
  // is an empty string, which the pattern in the test does not match.
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    // rfind with position 0 looks only at the start of the line, so this is a prefix test.
    if (line.rfind("Max core file size", 0) == 0) return line;
  }
  return "";
}

TEST_F(KeysCommandTest, NeitherTheCommandNorItsHelperCanLeaveACoreFile) {
  // Atomic because the test thread sets it after the start while the hook reads it on the
  // connection thread. The command needs its helper and an account check before it registers, so
  // the PID is normally there long before the hook asks.
  std::atomic<pid_t> keysPid{-1};
  std::mutex limitsMutex;
  std::vector<std::string> limits;
  // The helper runs while the keys are registered.
  api.onRegistration([&] {
    std::vector<std::string> seen{coreLimitOf(keysPid)};
    // Read while the command waits for its answer; afterwards both processes may be gone and have
    // no limits to read.
    for (pid_t child : liveChildrenOf(keysPid)) seen.push_back(coreLimitOf(child));
    std::lock_guard lock(limitsMutex);
    // Replaces the list instead of adding to it, so a registration that is sent again still leaves
    // one line for each process.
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
    // The two zeros are the soft and the hard limit. Both matter: a process may raise its soft
    // limit up to the hard one, so a soft zero alone could be undone.
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^Max core file size\s+0\s+0\s)"))) << line;
  }
}

TEST_F(KeysCommandTest, WithoutNodeJsNothingIsRegisteredAndNothingChecked) {
  // With this search path no node program can be found, while the command itself starts from its
  // own path.
  std::vector<std::pair<std::string, std::string>> noNode{{"PATH", "/nonexistent"}};
  KeysRun generate = runKeys(dir, {"generate"}, noNode);
  EXPECT_EQ(generate.exitCode, 1);
  EXPECT_NE(generate.err.find("Node.js is not installed"), std::string::npos) << generate.err;
  // The lack of Node.js has to be noticed before the registration: otherwise X would list keys
  // whose private half was never saved.
  EXPECT_EQ(api.registrations(), 0u);
  EXPECT_TRUE(writtenFiles(dir).empty());

  // Run with the default environment to make a real key file; without one, status would report
  // that there is none and never come to the check that needs Node.js.
  ASSERT_EQ(runKeys(dir, {"generate"}).exitCode, 0);
  KeysRun status = runKeys(dir, {"status"}, noNode);
  EXPECT_EQ(status.exitCode, 1);
  // status reports this on standard output as one of its findings, while generate ends with it as
  // an error on standard error. Both exit with 1.
  EXPECT_NE(status.out.find("xChatKeys.json: cannot be checked: Node.js is not installed"),
            std::string::npos)
      << status.out;
}

TEST_F(KeysCommandTest, GenerateRefusesAnAccountThatAlreadyHasKeys) {
  // The key values are mere placeholders: the command must refuse on the version being listed,
  // without having to make sense of the keys.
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
  // The refusal comes before any POST, so the keys the account's other clients use stay the listed
  // ones.
  EXPECT_EQ(api.registrations(), 0u);
  EXPECT_TRUE(writtenFiles(dir).empty());
}

TEST_F(KeysCommandTest, GenerateKeepsAnExistingFileUnlessToldToReplaceIt) {
  // Valid JSON but no real keys: the refusal rests on the file being there, not on what it holds.
  dir.write("xChatKeys.json", "{\"private_keys\":\"old\",\"key_version\":\"1\"}\n");
  KeysRun refused = runKeys(dir, {"generate"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.out.find("xChatKeys.json already exists: generate writes over it only with "
                             "--replace"),
            std::string::npos)
      << refused.out;
  // No request at all, not even the account check: the file is looked for before X is asked.
  EXPECT_TRUE(api.requests().empty());
  EXPECT_EQ(readFile(dir.path() / "xChatKeys.json"),
            "{\"private_keys\":\"old\",\"key_version\":\"1\"}\n");

  // --replace lifts only the rule about the file. The fake account still lists no keys, so the
  // other rule, about keys X already lists, does not come into play.
  KeysRun replaced = runKeys(dir, {"generate", "--replace"});
  ASSERT_EQ(replaced.exitCode, 0) << replaced.out << replaced.err;
  Json keys = Json::parse(readFile(dir.path() / "xChatKeys.json"), nullptr, false);
  EXPECT_EQ(keys["key_version"], api.records()[0]["public_key_version"]);
  EXPECT_EQ(writtenFiles(dir), std::vector<std::string>{"xChatKeys.json"});
  expectClean(replaced, api, dir);
}

TEST_F(KeysCommandTest, GenerateWritesNothingWhenXRefusesTheRegistration) {
  // The detail is expected in the command's error message, so the owner learns X's reason and not
  // just the status.
  api.refuseNextRegistration(answerWith(
      400, Json{{"title", "Invalid Request"}, {"detail", "The public key is not valid"}}.dump()));
  KeysRun run = runKeys(dir, {"generate"});
  EXPECT_EQ(run.exitCode, 1);
  // The message is checked in two parts because the fake server's address stands between "POST "
  // and the path.
  EXPECT_NE(run.err.find("X did not register the new public keys: POST "), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("/2/users/1000/public_keys: status 400: The public key is not valid"),
            std::string::npos)
      << run.err;
  // Keys X did not take are of no use to the account, so no file may suggest otherwise.
  EXPECT_TRUE(writtenFiles(dir).empty());
  expectClean(run, api, dir);
}

TEST_F(KeysCommandTest, AnAnswerLostAfterXTookTheKeysStillLeavesTheFile) {
  api.loseRegistrationAnswers();
  // The version was in the lost answer, so the command can learn it only by asking for the key
  // list again and finding its own keys there.
  KeysRun run = runKeys(dir, {"generate"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // libcurl sends a request again when the connection it reused dies before
  // an answer, so X may have taken the keys twice: the newest version counts.
  Json records = api.records();
  ASSERT_GE(records.size(), 1u);
  Json keys = Json::parse(readFile(dir.path() / "xChatKeys.json"), nullptr, false);
  // If the request was sent twice the fake holds versions 1766300000000 and 1766300000001, and the
  // file must name the second.
  EXPECT_EQ(keys["key_version"], records.back()["public_key_version"]);
  EXPECT_EQ(runKeys(dir, {"status"}).exitCode, 0);
}

TEST_F(KeysCommandTest, StatusSaysWhatToDoInEachState) {
  KeysRun none = runKeys(dir, {"status"});
  EXPECT_EQ(none.exitCode, 1);
  // Compared as a whole, so an added, missing or reordered line fails here; the later states are
  // checked by single lines.
  EXPECT_EQ(none.out,
            "account: @relayowner (1000)\n"
            "X Chat public keys at X: none\n"
            "xChatKeys.json: none\n"
            "next: wrenrelay-keys generate makes the account's X Chat keys and this file\n");

  // A file of keys X does not list, for an account without any.
  FakeKeyApi other;
  TempDir otherDir;
  writeSettings(otherDir, other);
  // Lets the command make real keys for a second account. They parse and load like the right ones,
  // so status can only tell them apart by comparing them with what X lists.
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
  // Removed so that the next generate may write without --replace.
  std::filesystem::remove(dir.path() / "xChatKeys.json");

  ASSERT_EQ(runKeys(dir, {"generate"}).exitCode, 0);
  // Taken from the fake because the cases below need the listed version, both to forge a matching
  // key_version and to find it in the output.
  std::string version = api.records()[0]["public_key_version"].get<std::string>();
  std::filesystem::path keyFile = dir.path() / "xChatKeys.json";
  // The states once the account has keys, each made from the one before.
  const struct {
    // The order of the cases matters: each prepare changes what the previous one left. Group read
    // is added to the 0600 file, then writeKeyFile puts new content and 0600 back, then only the
    // version changes, and last the file goes.
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> lines;  // each in what status prints
  } cases[] = {
      {"readable by others",
       [&] {
         std::filesystem::permissions(keyFile, std::filesystem::perms::group_read,
                                      std::filesystem::perm_options::add);
       },
       {"xChatKeys.json: cannot be used: may be read or written by others than its owner"}},
      // Keys X does not list under the version it lists: another account's.
      {"another account's keys",
       [&] {
         // The right version with the wrong keys: the lookup by version succeeds, so only the
         // comparison of the keys themselves can find the mismatch.
         otherKeys["key_version"] = version;
         writeKeyFile(dir, otherKeys.dump());
       },
       {"xChatKeys.json: does not match the keys X lists: the keys do not match the public key "
        "registered for the account"}},
      {"a version X does not list",
       [&] {
         // The same keys under version 1, which the fake never gives out: now the lookup by
         // version fails first and the message names that version.
         otherKeys["key_version"] = "1";
         writeKeyFile(dir, otherKeys.dump());
       },
       {"xChatKeys.json: does not match the keys X lists: X lists no public key under its "
        "key_version 1"}},
      // Keys generate made have no backup at X.
      {"no file",
       [&] { std::filesystem::remove(keyFile); },
       {"X Chat public keys at X: version " + version,
        "secure key backup: none in X's key record\n",
        "next: the account already uses X Chat, and X holds no backup of its keys: only the app "
        "that made them has them"}},
  };
  for (const auto& c : cases) {
    c.prepare();
    KeysRun run = runKeys(dir, {"status"});
    // Code 0 is kept for a file that matches, so a script can tell a usable setup from each of
    // these states.
    EXPECT_EQ(run.exitCode, 1) << c.name;
    for (const std::string& line : c.lines) {
      EXPECT_NE(run.out.find(line), std::string::npos) << c.name << ": " << line << "\nnot in:\n"
                                                       << run.out;
    }
    // Reads the file as the case left it, so the other account's private keys are searched for as
    // well; in the last case only the credentials remain to look for.
    expectClean(run, api, dir);
  }
}

TEST_F(KeysCommandTest, UnlockSaysWhatTheBackupAllowsBeforeItAsksForThePin) {
  // The expected line covers what is printed before a PIN is needed. A null config stands for a
  // record without juicebox_config. The last case leaves out max_guess_count, and the command then
  // states 20.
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
       "before it locks\n"
       "each wrong PIN spends one of them, and once they are spent X's backup deletes the keys "
       "for every device of the account; this run takes one PIN\n"
       "no PIN was given: nothing was asked of the backup\n"},
      {"a backup that does not say it",
       {{"key_store_token_map_json", "{\"realms\":[]}"}},
       "secure key backup: configured for keys version 1766000000000, 20 wrong PINs allowed"},
  };
  for (const Case& c : cases) {
    FakeKeyApi keyApi;
    TempDir workDir;
    writeSettings(workDir, keyApi);
    Json record = {{"public_key", "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE"},
                   {"signing_public_key", "BAAA"},
                   {"identity_public_key_signature", "AAAA"},
                   {"public_key_version", "1766000000000"}};
    // Left out altogether for the null case, rather than listed as null, so the record looks like
    // one made without a backup.
    if (!c.config.is_null()) record["juicebox_config"] = c.config;
    keyApi.addRecord(record);
    RelayOptions options;
    options.binary = WRENRELAY_KEYS_BINARY;
    // With --pin-stdin and an empty line the run gets as far as asking for the PIN and ends there.
    // The limit and the warning are printed, but the backup is never contacted, so the empty realm
    // list does no harm.
    options.arguments = {"unlock", "--pin-stdin"};
    options.pipedInput = "\n";
    RelayProcess process(workDir.path(), options);
    std::optional<ProcessEnd> end = process.waitExit(kBound);
    ASSERT_TRUE(end.has_value()) << c.name;
    EXPECT_EQ(end->exitCode, 1) << c.name;
    EXPECT_NE(process.stdoutText().find(c.line), std::string::npos) << c.name << ":\n"
                                                                    << process.stdoutText();
    EXPECT_TRUE(writtenFiles(workDir).empty()) << c.name;
    EXPECT_EQ(keyApi.registrations(), 0u) << c.name;
  }

  // The fixture's own account has no keys. This run must end on that finding, before it reads
  // standard input or looks for a backup.
  KeysRun nothing = runKeys(dir, {"unlock", "--pin-stdin"});
  EXPECT_EQ(nothing.exitCode, 1);
  EXPECT_NE(nothing.out.find("X lists no X Chat public keys for the account, so there is nothing "
                             "to recover"),
            std::string::npos)
      << nothing.out;
}

// wrenrelay-keys unlock against an account whose keys are in the backup:
// the keys are a world person's real XDK export, the record X lists is
// theirs, and juicebox_config names three realms with their tokens.
class UnlockTest : public ::testing::Test {
 protected:
  // Also a member of secrets(), so each run on a terminal is searched for it. The wrong PINs used
  // below must differ from it.
  static constexpr std::string_view kPin = "483920";

  void SetUp() override {
    writeSettings(dir, api);
    // No steps, since these tests need only the account's keys and its record and no messages.
    Json script = {{"account", {{"user_id", std::string(kUserId)}, {"username", "relayowner"}}},
                   {"people", {{{"user_id", "2001"}, {"username", "alice"}}}},
                   {"conversations", {{{"id", "1000-2001"}, {"members", {"1000", "2001"}}}}},
                   {"steps", Json::array()}};
    // The script is an ordered_json and the builder takes a plain nlohmann::json, which are
    // different types; going through text converts it. A null result means the world could not be
    // built, and a fatal failure in SetUp keeps the test body from running.
    world = buildXChatWorld(nlohmann::json::parse(script.dump()));
    ASSERT_FALSE(world.is_null());
    privateKeys = world["account"]["private_keys"].get<std::string>();
    record = Json::parse(world["account"]["public_key_record"].dump());
  }

  // The account's record with a backup of `realms` (address by realm ID).
  Json withBackup(const std::vector<std::pair<std::string, std::string>>& realms,
                  std::optional<int> maxGuesses = 7) const {
    // All realms are needed to register and a majority to recover. For three realms that is 3 and
    // 3 / 2 + 1 = 2, with the division rounding down; for four it would be 4 and 3.
    Json configuration = {{"realms", Json::array()},
                          {"register_threshold", realms.size()},
                          {"recover_threshold", realms.size() / 2 + 1},
                          {"pin_hashing_mode", "Standard2019"}};
    Json tokenMap = Json::array();
    for (const auto& [id, address] : realms) {
      configuration["realms"].push_back({{"id", id}, {"address", address}});
      // The address is repeated beside the token, and both lists are filled in the same loop, so
      // each realm in the configuration has exactly one entry in the map.
      tokenMap.push_back({{"key", id}, {"value", {{"address", address}, {"token", tokenOf(id)}}}});
    }
    // The configuration goes in as a string holding JSON, not as a nested object, so a reader has
    // to parse it a second time.
    Json config = {{"key_store_token_map_json", configuration.dump()}, {"token_map", tokenMap}};
    // With nullopt the member is missing, as opposed to zero, which lets a test see what the
    // command says when the record gives no limit.
    if (maxGuesses) config["max_guess_count"] = *maxGuesses;
    // Works on a copy, so record stays the bare one and can be compared with the file after a run.
    Json listed = record;
    listed["juicebox_config"] = config;
    return listed;
  }

  // Built from the realm's ID, so a token that reaches the wrong realm can be told from the right
  // one.
  static std::string tokenOf(const std::string& realmId) { return "realm-token-" + realmId; }

  // A copy of the built wrenrelay-keys beside a copy of the helper whose
  // juicebox-sdk is the stand-in: the binary finds its helper beside itself.
  std::string installStandinHelper(const Json& standinState) {
    namespace fs = std::filesystem;
    // Call it once per test: copy_file fails when the target exists. It all goes into bin and not
    // into dir, so writtenFiles still sees only what the command wrote.
    fs::path source = fs::path(WRENRELAY_SOURCE_DIR) / "xchat-helper";
    fs::path helper = bin.path() / "xchat-helper";
    fs::path backupClient = helper / "node_modules" / "juicebox-sdk";
    fs::create_directories(backupClient);
    fs::copy_file(source / "helper.mjs", helper / "helper.mjs");
    fs::copy_file(source / "package.json", helper / "package.json");
    fs::create_directory_symlink(source / "node_modules" / "@xdevplatform",
                                 helper / "node_modules" / "@xdevplatform");
    fs::copy_file(fs::path(WRENRELAY_SOURCE_DIR) / "tests/support/xchat/juiceboxStandin.mjs",
                  backupClient / "juicebox-sdk_bg.js");
    std::ofstream(backupClient / "package.json") << R"({"name":"juicebox-sdk","type":"module"})";
    // The smallest WebAssembly module: the header alone.
    std::ofstream(backupClient / "juicebox-sdk_bg.wasm", std::ios::binary)
        << std::string("\0asm\1\0\0\0", 8);
    // The stream is a temporary, so the file is written out and closed at the end of the
    // statement, before any run can read it.
    std::ofstream(backupClient / "standin.json") << standinState.dump();
    fs::path binary = bin.path() / "wrenrelay-keys";
    // copy_file carries the permissions over, so the copy can be executed.
    fs::copy_file(WRENRELAY_KEYS_BINARY, binary);
    return binary.string();
  }

  Json standinState(int guesses = 7) const {
    return {{"pin", std::string(kPin)}, {"secret", privateKeys}, {"guesses_remaining", guesses}};
  }

  // One JSON object per line for each time the backup client was used. If it never was, there is
  // no file and the result is empty, so the count shows how many tries the runs spent.
  std::vector<Json> standinReceived() const {
    std::vector<Json> received;
    std::ifstream in(bin.path() / "xchat-helper/node_modules/juicebox-sdk/received.jsonl");
    for (std::string line; std::getline(in, line);) received.push_back(Json::parse(line));
    return received;
  }

  // Adds the PIN and the private keys to those of secretsOf without looking at the key file, so a
  // run that failed and wrote nothing is still searched for the keys it may have recovered.
  std::vector<std::string> secrets() const {
    std::vector<std::string> all = secretsOf(api, dir);
    all.push_back(std::string(kPin));
    all.push_back(privateKeys);
    return all;
  }

  // Runs `binary` unlock on a terminal, types `pin` once the prompt shows,
  // and checks the echo is off while it is asked and on again after.
  KeysRun unlockOnTerminal(const std::string& binary, std::string_view pin,
                           const TempDir* where = nullptr) {
    RelayOptions options;
    options.binary = binary;
    options.arguments = {"unlock"};
    // Gives the command a terminal as standard input; with a pipe it would refuse to ask.
    options.terminalInput = true;
    RelayProcess process((where ? *where : dir).path(), options);
    // The PIN may be typed only after the prompt. The echo has to be off by the time the prompt
    // shows, otherwise a quick typist would see the first digits.
    EXPECT_TRUE(process.waitForStdout("X Chat PIN: ", kBound)) << process.stdoutText();
    EXPECT_EQ(process.terminalEchoes(), std::optional<bool>(false));
    process.writeTerminal(std::string(pin) + "\n");
    std::optional<ProcessEnd> end = process.waitExit(kBound);
    EXPECT_TRUE(end.has_value());
    // The setting belongs to the terminal and outlives the process, so it can still be read after
    // the exit. Left off, the owner's shell would no longer show what is typed.
    EXPECT_EQ(process.terminalEchoes(), std::optional<bool>(true));
    KeysRun run{end ? end->exitCode : -1, process.stdoutText(), process.stderrText()};
    expectNoSecrets(run.out, secrets(), "standard output");
    expectNoSecrets(run.err, secrets(), "standard error");
    // The terminal's own text is searched too, since an echoed PIN would appear there and not in
    // standard output.
    expectNoSecrets(process.terminalText(), secrets(), "the terminal");
    return run;
  }

  FakeKeyApi api;
  TempDir dir;
  // Kept apart from dir because the command looks for its helper beside its binary but writes its
  // files in the working directory.
  TempDir bin;
  nlohmann::json world;
  std::string privateKeys;
  Json record;
};

const std::vector<std::pair<std::string, std::string>> kStandinRealms = {
    {"0102030405060708090a0b0c0d0e0f10", "https://realm-a.invalid/"},
    {"2102030405060708090a0b0c0d0e0f10", "https://realm-b.invalid/"},
    {"3102030405060708090a0b0c0d0e0f10", "https://realm-c.invalid/"}};

TEST_F(UnlockTest, TheRightPinWritesTheKeysTheIntakeTakes) {
  api.addRecord(withBackup(kStandinRealms));
  std::string binary = installStandinHelper(standinState());
  KeysRun run = unlockOnTerminal(binary, kPin);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // One search across the whole text up to the prompt proves the order: the limit and the warning
  // are printed before the PIN is asked. The 7 is the default of withBackup.
  EXPECT_NE(run.out.find("secure key backup: configured for keys version " +
                         record["public_key_version"].get<std::string>() +
                         ", 7 wrong PINs allowed before it locks\n"
                         "each wrong PIN spends one of them, and once they are spent X's backup "
                         "deletes the keys for every device of the account; this run takes one "
                         "PIN\nX Chat PIN: "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("xChatKeys.json written: X Chat keys version " +
                         record["public_key_version"].get<std::string>()),
            std::string::npos)
      << run.out;

  struct stat status {};
  ASSERT_EQ(::stat((dir.path() / "xChatKeys.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(writtenFiles(dir), std::vector<std::string>{"xChatKeys.json"});
  Json keys = Json::parse(readFile(dir.path() / "xChatKeys.json"));
  EXPECT_EQ(keys["key_version"], record["public_key_version"]);
  // The exact export that went into the backup, not just keys that happen to load.
  EXPECT_EQ(keys["private_keys"], privateKeys);

  // The backup's client got the configuration verbatim, each realm its own
  // token, an empty user info; the helper's arguments and environment hold
  // neither the PIN nor the keys.
  std::vector<Json> received = standinReceived();
  ASSERT_EQ(received.size(), 1u);
  Json listed = api.records()[0]["juicebox_config"];
  // The record holds the configuration as text, so it is parsed here; the comparison is then one
  // of values and does not depend on spacing or member order.
  EXPECT_EQ(received[0]["configuration"],
            Json::parse(listed["key_store_token_map_json"].get<std::string>()));
  EXPECT_EQ(received[0]["previous_configurations"], 0);
  EXPECT_EQ(received[0]["info_length"], 0);
  for (const auto& [id, address] : kStandinRealms) {
    EXPECT_EQ(received[0]["tokens"][id], tokenOf(id)) << id;
  }
  expectNoSecrets(received[0]["argv"].dump() + received[0]["env"].dump(), secrets(),
                  "the helper's command line and environment");

  // The key record was asked for with its backup configuration.
  bool askedForBackup = false;
  for (const RecordedRequest& request : api.requests()) {
    if (request.path == kPublicKeysPath && request.method == "GET") {
      // Set by each GET of the key list, so the last one decides.
      askedForBackup = request.query.find("juicebox_config") != std::string::npos;
    }
  }
  EXPECT_TRUE(askedForBackup);

  KeysRun checked = runKeys(dir, {"status"});
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("secure key backup: configured, 7 wrong PINs allowed before it "
                             "deletes the keys for every device of the account\n"),
            std::string::npos)
      << checked.out;
  EXPECT_NE(checked.out.find("xChatKeys.json: matches the keys X lists"), std::string::npos)
      << checked.out;
}

TEST_F(UnlockTest, AWrongPinEndsTheRunWithTheTriesLeft) {
  // No limit in the record but two guesses at the backup: the 20 printed before the PIN and the
  // tries left after it come from different places and must not be mixed up.
  api.addRecord(withBackup(kStandinRealms, std::nullopt));
  std::string binary = installStandinHelper(standinState(2));
  KeysRun first = unlockOnTerminal(binary, "111111");
  EXPECT_EQ(first.exitCode, 1);
  EXPECT_NE(first.out.find(", 20 wrong PINs allowed before it locks"), std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("wrong PIN: 1 try remains before X's secure key backup deletes the "
                           "account's keys for every device; nothing was written\n"),
            std::string::npos)
      << first.out;
  KeysRun last = unlockOnTerminal(binary, "222222");
  EXPECT_NE(last.out.find("wrong PIN, and no tries remain"), std::string::npos) << last.out;
  // One try per run: the command asked the backup once each time.
  EXPECT_EQ(standinReceived().size(), 2u);
  EXPECT_TRUE(writtenFiles(dir).empty());
}

TEST_F(UnlockTest, KeysThatDoNotMatchTheListedKeyAreNotWritten) {
  api.addRecord(withBackup(kStandinRealms));
  Json state = standinState();
  // A real export, but of other keys than the account's.
  state["secret"] = world["other_keys"];
  // Guards the test itself: were both exports the same, the keys would match and the run would
  // rightly write the file.
  ASSERT_NE(state["secret"], privateKeys);
  std::string binary = installStandinHelper(state);
  // The right PIN, so the recovery itself succeeds and only the comparison with the listed public
  // key can stop the run.
  KeysRun run = unlockOnTerminal(binary, kPin);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(
      run.out.find("the keys recovered from the backup do not match the public key X lists "
                   "for the account (version " +
                   record["public_key_version"].get<std::string>() + "); nothing was written\n"),
      std::string::npos)
      << run.out;
  EXPECT_TRUE(writtenFiles(dir).empty());

  // A file of other keys: status names unlock.
  writeKeyFile(
      dir, Json{{"private_keys", state["secret"]}, {"key_version", record["public_key_version"]}}
               .dump());
  // Here the account has a backup, so status advises fetching its keys. Without keys at X, the
  // advice for a file of foreign keys is to generate new ones.
  KeysRun status = runKeys(dir, {"status"});
  EXPECT_EQ(status.exitCode, 1);
  EXPECT_NE(status.out.find("\nnext: wrenrelay-keys unlock --replace puts the account's keys from "
                            "X's secure key backup in its place"),
            std::string::npos)
      << status.out;
}

TEST_F(UnlockTest, ThePinComesFromATerminalOrWithPinStdinFromThePipe) {
  api.addRecord(withBackup(kStandinRealms));
  std::string binary = installStandinHelper(standinState());
  RelayOptions options;
  options.binary = binary;
  options.arguments = {"unlock"};
  // The right PIN is already waiting in the pipe, so the refusal below rests only on the missing
  // --pin-stdin and not on the input.
  options.pipedInput = std::string(kPin) + "\n";
  {
    RelayProcess process(dir.path(), options);
    std::optional<ProcessEnd> end = process.waitExit(kBound);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->exitCode, 1);
    EXPECT_EQ(process.stdoutText(),
              "standard input is not a terminal: unlock reads the PIN from a terminal with echo "
              "off, or one line of standard input with --pin-stdin\n");
    // The kind of input is checked before X is asked, so a wrong call costs no request.
    EXPECT_TRUE(api.requests().empty());
  }
  options.arguments = {"unlock", "--pin-stdin"};
  RelayProcess process(dir.path(), options);
  std::optional<ProcessEnd> end = process.waitExit(kBound);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->exitCode, 0) << process.stdoutText() << process.stderrText();
  EXPECT_EQ(Json::parse(readFile(dir.path() / "xChatKeys.json"))["private_keys"], privateKeys);
  expectNoSecrets(process.stdoutText() + process.stderrText(), secrets(), "the console");

  // The file is kept unless --replace.
  options.pipedInput = std::string(kPin) + "\n";
  // Given the right PIN again, this run still has to stop at the file that the run before it
  // wrote.
  RelayProcess again(dir.path(), options);
  ASSERT_TRUE(again.waitExit(kBound).has_value());
  EXPECT_NE(again.stdoutText().find("xChatKeys.json already exists: unlock writes over it only "
                                    "with --replace"),
            std::string::npos)
      << again.stdoutText();
  // One use of the backup over three runs: the two that were refused spent no try.
  EXPECT_EQ(standinReceived().size(), 1u);
}

TEST_F(UnlockTest, AnInterruptWhileThePinIsAskedRestoresTheEcho) {
  api.addRecord(withBackup(kStandinRealms));
  std::string binary = installStandinHelper(standinState());
  // Both ways a run is usually stopped: Ctrl-C on the terminal and a request to end from outside.
  for (int signal : {SIGINT, SIGTERM}) {
    RelayOptions options;
    options.binary = binary;
    options.arguments = {"unlock"};
    options.terminalInput = true;
    RelayProcess process(dir.path(), options);
    ASSERT_TRUE(process.waitForStdout("X Chat PIN: ", kBound)) << process.stderrText();
    // Makes sure the signal arrives while the echo is really off; otherwise finding it on
    // afterwards would prove nothing.
    EXPECT_EQ(process.terminalEchoes(), std::optional<bool>(false)) << signal;
    process.signal(signal);
    std::optional<ProcessEnd> end = process.waitExit(kBound);
    ASSERT_TRUE(end.has_value());
    // The process has to end by the signal itself and not with an exit code of its own, so that
    // its parent can see it was interrupted.
    EXPECT_EQ(end->termSignal, signal);
    EXPECT_EQ(process.terminalEchoes(), std::optional<bool>(true)) << signal;
  }
  EXPECT_TRUE(writtenFiles(dir).empty());
  EXPECT_TRUE(standinReceived().empty());
}

// The real juicebox-sdk in the installed helper, against stand-in realms that
// record what they get: no recovery can succeed, but each way it fails has its
// line, and each realm got its own token.
TEST_F(UnlockTest, TheRealBackupClientAsksEachRealmWithItsOwnToken) {
  // status is what every realm answers. refused makes the realms turn connections away, so its
  // status of 200 is never sent. The expected line differs by cause, because the owner has to do
  // something different for each.
  struct Case {
    const char* name;
    int status;
    bool refused;
    std::string line;
  } cases[] = {
      {"realms failing", 503, false,
       "the backup realms could not be reached, or failed to answer: run wrenrelay-keys unlock "
       "again later; nothing was written\n"},
      {"a refused token", 401, false,
       "a backup realm refused the token from X's key record (those tokens expire): run "
       "wrenrelay-keys unlock again; nothing was written\n"},
      {"an old client", 426, false,
       "the backup answered \"upgrade required\": its realms need a newer juicebox-sdk than the "
       "X Chat helper has; nothing was written\n"},
      {"a refused connection", 200, true,
       "the backup realms could not be reached, or failed to answer"},
  };
  for (const Case& c : cases) {
    FakeKeyApi keyApi;
    TempDir workDir;
    writeSettings(workDir, keyApi);
    std::vector<std::unique_ptr<FakeBackupRealm>> realms;
    std::vector<std::pair<std::string, std::string>> listed;
    for (const char* id : {"0102030405060708090a0b0c0d0e0f10", "2102030405060708090a0b0c0d0e0f10",
                           "3102030405060708090a0b0c0d0e0f10"}) {
      // One server per realm, so a request can be matched to the realm it was meant for.
      realms.push_back(std::make_unique<FakeBackupRealm>(c.status));
      if (c.refused) realms.back()->refuseConnections();
      listed.emplace_back(id, realms.back()->address());
    }
    keyApi.addRecord(withBackup(listed));
    // The built binary and not a copy from installStandinHelper, so the helper loads the real
    // juicebox-sdk.
    KeysRun run = unlockOnTerminal(WRENRELAY_KEYS_BINARY, kPin, &workDir);
    EXPECT_EQ(run.exitCode, 1) << c.name;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << c.name << ":\n" << run.out << run.err;
    EXPECT_TRUE(writtenFiles(workDir).empty()) << c.name;
    // Realms that turn connections away get no requests, so there is nothing to look at.
    if (c.refused) continue;
    for (size_t i = 0; i < realms.size(); ++i) {
      for (const RecordedRequest& request : realms[i]->requests()) {
        EXPECT_EQ(request.method, "POST") << c.name;
        EXPECT_EQ(request.path, "/req") << c.name;
        // listed and realms are filled in the same loop, so index i names the same realm in both.
        // For the first the header must be "Bearer realm-token-0102030405060708090a0b0c0d0e0f10".
        EXPECT_EQ(request.header("Authorization"), "Bearer " + tokenOf(listed[i].first)) << c.name;
        EXPECT_FALSE(request.header("X-Juicebox-Version").empty()) << c.name;
      }
    }
    // Every realm is asked while none refuses a token.
    if (c.status == 503) {
      for (const auto& realm : realms) EXPECT_FALSE(realm->requests().empty()) << c.name;
    } else {
      // For 401 and 426 one answer may be enough for the client to give up, so which realms were
      // asked is left open and it is enough that one was.
      EXPECT_FALSE(realms[0]->requests().empty() && realms[1]->requests().empty() &&
                   realms[2]->requests().empty())
          << c.name;
    }
  }
}

TEST_F(KeysCommandTest, BadCredentialsEndWithTheLikelyCause) {
  TwitterSettings settings;
  settings.keys = api.keys();
  // Only the signing secret is wrong: the request looks complete, but its signature does not check
  // out, so the fake answers 401.
  settings.keys.accessTokenSecret = "not-the-secret";
  settings.apiEndpoint = api.apiEndpoint();
  writeTwitterConfig(dir, settings);
  KeysRun run = runKeys(dir, {"status"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("the account check failed: GET "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("status 401"), std::string::npos) << run.err;
  // The quoted text is the app permission that is a likely cause, so the message has to name it
  // and not stop at the status.
  EXPECT_NE(run.err.find("\"Read, write and Direct Messages\""), std::string::npos) << run.err;
  // The wrong secret is searched for as well: a credential that does not work must not be printed
  // either, since it may be a real one with a typing error.
  expectNoSecrets(run.err, {"not-the-secret", api.keys().consumerSecret}, "standard error");
}

// The X Chat intake end to end on a key file that generate made: the world's
// people write to the account's registered keys, and the relay reads them.
TEST_F(KeysCommandTest, TheIntakeRelaysWithTheFileGenerateMade) {
  ASSERT_EQ(runKeys(dir, {"generate"}).exitCode, 0);
  // Holds the private half that generate saved, while the record below holds the public half X
  // listed. Both go into the world, so its messages are encrypted to this very account.
  Json keys = Json::parse(readFile(dir.path() / "xChatKeys.json"));
  Json record = api.records()[0];
  ASSERT_FALSE(keys.is_discarded());

  // Milliseconds since the epoch, as the script's times are. It is taken before the relay starts,
  // so the offsets below place one message before that start and one after it.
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
  // The second argument holds back the steps after the first, so the relay finds the old message
  // when it starts and the new one only once it is released.
  FakeXChatApi chatApi(world, 0);
  FakeHomeserver homeserver;
  writeMatrixConfig(dir, matrixSettingsFor(homeserver));
  // Replaces the settings from SetUp: the key commands above talked to the key fake, the relay has
  // to talk to the chat fake.
  writeTwitterConfig(dir, twitterSettingsFor(chatApi));

  RelayProcess relay(dir.path());
  // The relay has then dealt with the old message. Released earlier, the new one could arrive
  // together with it, and the test would no longer show that the two are treated differently.
  ASSERT_TRUE(relay.waitForStdout("not forwarded\n", kBound)) << relay.stderrText();
  chatApi.releaseThrough(1);
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  std::vector<DeliveredEvent> delivered = homeserver.events();
  // Exactly one event, so the message from before the start was not forwarded either.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_NE(delivered[0].body.find("@alice: hello from alice"), std::string::npos)
      << delivered[0].body;
  // Ended before its output is searched, so what it prints while it stops is covered too.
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
  // With OAuth 1.0 requests refused, a successful status proves that it used bearer tokens. The
  // settings still hold the OAuth 1.0 keys, so falling back to them is possible and would fail
  // here.
  chatApi.refuseOAuth1();
  TempDir dir;
  TwitterSettings settings;
  settings.screenName = "relayowner";
  settings.keys = chatApi.keys();
  settings.apiEndpoint = chatApi.apiEndpoint();
  const OAuth2App& app = chatApi.tokenEndpoint().app();
  // Each value is JSON text, so dump() is needed for its quotes and for escaping whatever the ID
  // or the secret contains.
  settings.moreMembers = {{"oauth2_client_id", Json(app.clientId).dump()},
                          {"oauth2_client_secret", Json(app.clientSecret).dump()}};
  writeTwitterConfig(dir, settings);
  // The world's real key pair with its version, so status can end with 0 and an error in the token
  // handling is not hidden behind a mismatch.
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
    // No token was asked for either: two programs exchanging tokens for the same xTokens.json at
    // once could each overwrite what the other got.
    EXPECT_EQ(chatApi.tokenEndpoint().exchanges(), 0);
  }

  // The lock went with the end of the block above. Were it still held, this run would be refused
  // as well.
  KeysRun run = runKeys(dir, {"status"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(chatApi.tokenEndpoint().exchanges(), 1);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "xTokens.json"));
  std::vector<std::string> secrets{settings.keys.consumerSecret, settings.keys.accessToken,
                                   settings.keys.accessTokenSecret, app.clientSecret,
                                   world["account"]["private_keys"].get<std::string>()};
  // Tokens issued during the run are secrets too, and they are known only afterwards, so they are
  // gathered from the token endpoint.
  for (const std::string& issued : chatApi.tokenEndpoint().issuedSecrets()) {
    secrets.push_back(issued);
  }
  expectNoSecrets(run.out, secrets, "standard output");
  expectNoSecrets(run.err, secrets, "standard error");
}

// Compared for equality with what the binary prints, so a change to the command's usage, down to a
// space, has to be made here too.
constexpr std::string_view kUsage =
    "usage: wrenrelay-keys COMMAND\n"
    "  authorize             get OAuth 2.0 user tokens for the app (xTokens.json) through the "
    "browser\n"
    "  status                what X holds for the account, and whether xChatKeys.json matches it\n"
    "  generate [--replace]  new X Chat keys for an account without any, registered, in "
    "xChatKeys.json\n"
    "  unlock [--replace] [--pin-stdin]  an account's X Chat keys from X's secure key backup, with "
    "its "
    "PIN, in xChatKeys.json\n"
    "  unsubscribe           remove the relay's X Activity API subscription (X Chat in real "
    "time)\n";

TEST(KeysCommandLineTest, AnythingButACommandGetsTheUsage) {
  // Holds no settings, so the usage has to come before the command tries to read any.
  TempDir dir;
  // No command, an unknown one, an option the command does not have, an unknown option, the same
  // option twice, and a stray argument. The last also means that a PIN cannot be given on the
  // command line, where other processes could read it.
  for (std::vector<std::string> arguments :
       std::vector<std::vector<std::string>>{{},
                                             {"stats"},
                                             {"status", "--replace"},
                                             {"generate", "-f"},
                                             {"generate", "--replace", "--replace"},
                                             {"unlock", "1234"}}) {
    KeysRun run = runKeys(dir, arguments);
    // Code 2 for a wrong call, apart from the 1 of a command that ran and failed.
    EXPECT_EQ(run.exitCode, 2) << testing::PrintToString(arguments);
    EXPECT_EQ(run.err, kUsage);
    EXPECT_EQ(run.out, "");
  }
  KeysRun help = runKeys(dir, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  // Help that was asked for is a result, so it goes to standard output with code 0; after a wrong
  // call the same text goes to standard error.
  EXPECT_EQ(help.out, kUsage);
  // Nothing was asked of X, and nothing written.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
