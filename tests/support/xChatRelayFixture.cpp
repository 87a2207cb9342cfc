#include "xChatRelayFixture.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "xChatCursor.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::int64_t nowMsec() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json xChatStep(std::string kind, std::string conversation, std::string sender, Json more) {
  Json step{{"kind", kind}, {"conversation", conversation}, {"sender", sender}};
  step.update(more);
  return step;
}

const Json& eventOfStep(const Json& world, int step) {
  for (const Json& conversation : world["conversations"]) {
    for (const Json& event : conversation["events"]) {
      if (event["step"] == step) return event;
    }
  }
  static const Json none;
  return none;
}

std::string fileOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> xChatSecretsOf(const FakeHomeserver& homeserver, const FakeXChatApi& api,
                                        const Json& world) {
  std::vector<std::string> secrets = standinSecretsOf(homeserver, api.keys());
  secrets.push_back(world["account"]["private_keys"]);
  secrets.push_back(world["other_keys"]);
  return secrets;
}

Json aliceAndBobScript(std::int64_t now, Json steps) {
  return Json{
      {"account", {{"user_id", "1000"}, {"username", "relayowner"}}},
      {"people",
       {{{"user_id", "2001"}, {"username", "alice"}}, {{"user_id", "2002"}, {"username", "bob"}}}},
      {"conversations",
       {{{"id", "1000-2001"}, {"members", {"1000", "2001"}}},
        {{"id", "1000-2002"}, {"members", {"1000", "2002"}}}}},
      {"start_msec", std::to_string(now - 3600000)},
      {"steps", std::move(steps)}};
}

XChatRelayFixture::XChatRelayFixture(const Json& world, Json served, int released)
    : world(world), api(std::move(served), released) {}

void XChatRelayFixture::SetUp() {
  ASSERT_FALSE(world.is_null());
  writeMatrixConfig(dir, matrixSettingsFor(homeserver));
  writeTwitterConfig(dir, twitterSettingsFor(api));
  writeXChatKeyFile(dir, world);
}

void XChatRelayFixture::TearDown() {
  expectNoSecretShown();
  expectEveryRequestSigned();
}

void XChatRelayFixture::expectNoSecretShown() {
  std::vector<std::string> hidden = secrets();
  for (const std::unique_ptr<RelayProcess>& run : runs) {
    expectNoSecrets(run->stdoutText(), hidden, "standard output");
    expectNoSecrets(run->stderrText(), hidden, "standard error");
  }
}

void XChatRelayFixture::expectEveryRequestSigned() const {
  for (const TwitterRequest& r : api.requests()) {
    EXPECT_TRUE(r.oauth.passed) << r.request.target << ": " << r.oauth.problem;
  }
}

std::vector<std::string> XChatRelayFixture::secrets() {
  return xChatSecretsOf(homeserver, api, world);
}

RelayProcess& XChatRelayFixture::start(RelayOptions options) {
  runs.push_back(std::make_unique<RelayProcess>(dir.path(), std::move(options)));
  return *runs.back();
}

std::vector<std::string> XChatRelayFixture::bodies(const std::string& msgtype) const {
  std::vector<std::string> found;
  for (const DeliveredEvent& event : homeserver.events()) {
    if (event.msgtype == msgtype) found.push_back(event.body);
  }
  return found;
}

std::string XChatRelayFixture::txnIdOf(int step) const {
  return "xchat-" + eventOfStep(world, step)["message_id"].get<std::string>();
}

bool XChatRelayFixture::waitUntilHandled(std::initializer_list<const char*> conversations,
                                         int through) const {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<XChatCursor> cursor =
        xChatCursorInFile(fileOf(dir.path() / kXChatCursorFileName), nowMsec());
    bool all = cursor.has_value();
    for (const char* id : conversations) {
      std::uint64_t newest = 0;
      for (const Json& conversation : world["conversations"]) {
        if (conversation["id"] != id) continue;
        for (const Json& event : conversation["events"]) {
          if (event["step"].get<int>() <= through)
            newest = std::stoull(event["id"].get<std::string>());
        }
      }
      all = all && cursor->conversations.count(id) &&
            cursor->conversations.at(id).lastSequence == newest;
    }
    if (all) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}
