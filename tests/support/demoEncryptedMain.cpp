// wrenrelay-demo-encrypted PATH-TO-WRENRELAY HOMESERVER-FOLDER ADDRESS
// READER-SCRIPT: runs the relay in the dm_events intake against the stand-in
// X API and a real homeserver (set up by the homeserver test tier), into an
// end-to-end encrypted room, and shows a reader device of the room's other
// member decrypting what arrives. The demo's own lines start with "demo: ".
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "demoSteps.h"
#include "fakeXApi.h"
#include "platform/childProcess.h"
#include "platform/httpClient.h"
#include "relayProcess.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

std::string address;

Json call(const std::string& method, const std::string& path, const Json& body,
          const std::string& token = {}) {
  std::vector<std::string> headers{"Content-Type: application/json"};
  if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
  HttpResult result = sendRequest(
      {method, address + "/_matrix/client/v3" + path, headers, body.is_null() ? "" : body.dump()});
  if (!result.response) return Json();
  Json answer = Json::parse(result.response->body, nullptr, false);
  return answer.is_discarded() ? Json() : answer;
}

// The demo's made-up users, through the server's own registration script.
void registerUser(const std::string& folder, const std::string& user, const std::string& password) {
  std::string command = folder + "/register.sh " + user + " " + password + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) say("registering " + user + " failed");
}

// The reader device: one line out, one line back.
Json ask(ChildProcess& reader, const Json& command) {
  if (!reader.writeLine(command.dump(), 30s)) return Json();
  ChildLine line = reader.readLine(60s);
  if (line.end != LineEnd::kLine) return Json();
  Json answer = Json::parse(line.line, nullptr, false);
  return answer.is_discarded() ? Json() : answer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: " << argv[0] << " PATH-TO-WRENRELAY HOMESERVER-FOLDER ADDRESS READER\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::string folder = argv[2];
  address = argv[3];
  std::string suffix = std::to_string(std::time(nullptr));
  std::string bot = "relaybot" + suffix, alice = "alice" + suffix;
  const std::string password = "demo-password-" + suffix;
  registerUser(folder, bot, password);
  registerUser(folder, alice, password);
  say("homeserver at " + address + ": users " + bot + " (the relay) and " + alice);

  Json aliceLogin = call("POST", "/login",
                         {{"type", "m.login.password"},
                          {"identifier", {{"type", "m.id.user"}, {"user", alice}}},
                          {"password", password}});
  std::string aliceToken = aliceLogin.value("access_token", "");
  Json room = call("POST", "/createRoom",
                   {{"preset", "private_chat"},
                    {"name", "wrenrelay demo"},
                    {"invite", {"@" + bot + ":localhost"}},
                    {"initial_state",
                     {{{"type", "m.room.encryption"},
                       {"state_key", ""},
                       {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}},
                   aliceToken);
  std::string roomId = room.value("room_id", "");
  if (roomId.empty()) {
    say("the room could not be made");
    return 1;
  }
  say(alice + " made the encrypted room " + roomId + " and invited the relay's user");

  ChildProcess reader;
  std::optional<std::string> node = findOnPath("node");
  std::string package = std::string(argv[1]).substr(0, std::string(argv[1]).rfind('/')) +
                        "/matrix-crypto-helper/node_modules/@matrix-org/matrix-sdk-crypto-wasm";
  if (!node || reader.start({*node, argv[4], package})) {
    say("the reader device cannot start");
    return 1;
  }
  reader.readLine(30s);
  Json readerLogin = ask(reader, {{"cmd", "login"},
                                  {"server", address},
                                  {"user", alice},
                                  {"password", password},
                                  {"device_id", "READER"}});
  ask(reader, {{"cmd", "sync"}, {"timeout_ms", 0}});
  say(alice + "'s reader device READER is online");

  // The relay's user joins; its session is handed to the relay in
  // matrixSession.json, so the relay does not log in again.
  Json botLogin = call("POST", "/login",
                       {{"type", "m.login.password"},
                        {"identifier", {{"type", "m.id.user"}, {"user", bot}}},
                        {"password", password},
                        {"device_id", "WRENRELAY"}});
  std::string botToken = botLogin.value("access_token", "");
  call("POST", "/rooms/" + roomId + "/join", Json::object(), botToken);

  FakeXApi api;
  api.addMessage("carol", "An old message from before the start");
  TempDir dir;
  writeMatrixConfig(dir, {address, bot, password, roomId, "WRENRELAY"});
  writeTwitterConfig(dir, twitterSettingsFor(api));
  {
    std::ofstream session(dir.path() / "matrixSession.json");
    session << Json{
        {"server", address},
        {"user", bot},
        {"device_id", "WRENRELAY"},
        {"access_token",
         botToken}}.dump();
  }
  RelayOptions options;
  options.binary = argv[1];
  options.echoConsole = true;
  RelayProcess relay(dir.path(), options);
  bool ok = relay.waitForStdout("not forwarded\n", 30s);
  say("carol writes to the account on X");
  api.addMessage("carol", "The wrens are back in the hedge \xF0\x9F\x90\xA6");
  bool decrypted = false;
  for (int round = 0; round < 20 && !decrypted; ++round) {
    ask(reader, {{"cmd", "sync"}, {"timeout_ms", 1000}});
    Json messages = ask(reader, {{"cmd", "messages"}, {"room", roomId}});
    for (const Json& event : messages.value("events", Json::array())) {
      if (event.value("type", "") != "m.room.encrypted") continue;
      say("the room holds " + event.value("event_id", "") + ", of type m.room.encrypted");
      if (event.contains("decrypted")) {
        say("READER decrypts it to: " + event["decrypted"]["content"].dump());
        decrypted = true;
      } else {
        say("READER cannot decrypt it: " + event.value("error", Json()).dump());
      }
    }
  }
  if (!decrypted) {
    say("READER saw no message it could decrypt");
    ok = false;
  }
  say("stopping the relay with SIGTERM");
  relay.signal(SIGTERM);
  if (std::optional<ProcessEnd> end = relay.waitExit(5s)) say("the relay " + describe(*end));
  say(ok ? "done" : "done, with the problems above");
  return ok ? 0 : 1;
}
