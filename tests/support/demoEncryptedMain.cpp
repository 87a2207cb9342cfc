// wrenrelay-demo-encrypted PATH-TO-WRENRELAY: runs the relay in the dm_events
// intake against the stand-in X API and the real homeserver that
// scripts/test-homeserver starts (its address and folder in the environment),
// into an end-to-end encrypted room, and shows a reader device of the room's
// other member decrypting what arrives. The relay's console is passed
// through; the demo's own lines start with "demo: ".
#include <csignal>
#include <iostream>
#include <string>

#include "demoSteps.h"
#include "fakeXApi.h"
#include "matrixReaderProcess.h"
#include "realHomeserver.h"
#include "relayProcess.h"

using namespace std::chrono_literals;

namespace {

// The first m.room.encrypted event the reader decrypts, within `bound`.
std::optional<ReaderEvent> firstDecrypted(MatrixReaderProcess& reader, const std::string& roomId,
                                          std::chrono::seconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    reader.sync();
    for (ReaderEvent& event : reader.messages(roomId)) {
      if (event.type == "m.room.encrypted" && event.decrypted) return std::move(event);
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (!startDemo(argc, argv)) return 2;
  std::optional<RealHomeserver> server = RealHomeserver::fromEnvironment();
  if (!server) {
    std::cerr << kNoHomeserverLine << "\n";
    return 2;
  }
  MatrixAccount bot = server->registerUser("relaybot");
  MatrixAccount alice = server->registerUser("alice");
  MatrixClient admin(*server, server->admin());
  admin.liftRateLimits(bot.userId);
  say("homeserver at " + server->baseUrl() + ": " + bot.userId + " is the relay, " + alice.userId +
      " reads");

  MatrixReaderProcess reader;
  reader.logIn(*server, alice, "READER");
  std::string roomId = admin.createRoom({.encrypted = true});
  admin.forceJoin(roomId, bot.userId);
  admin.invite(roomId, alice.userId);
  reader.join(roomId);
  say("the encrypted room " + roomId + " holds the relay's user and " + alice.userId);

  FakeXApi api;
  api.addMessage("carol", "An old message from before the start");
  TempDir dir;
  writeMatrixConfig(dir, {server->baseUrl(), bot.localpart, bot.password, roomId, "WRENRELAY"});
  writeTwitterConfig(dir, twitterSettingsFor(api));
  say("running " + std::string(argv[1]) + " in " + dir.path().string() +
      " with \"device_id\": \"WRENRELAY\"");
  RelayOptions options;
  options.binary = argv[1];
  options.echoConsole = true;
  server->awaitLoginTurn();
  RelayProcess relay(dir.path(), options);
  bool ok = relay.waitForStdout("not forwarded\n", 30s);
  say("carol writes to the account on X");
  api.addMessage("carol", "The wrens are back in the hedge \xF0\x9F\x90\xA6");
  if (std::optional<ReaderEvent> event = firstDecrypted(reader, roomId, 30s)) {
    say("the room holds " + event->eventId + ", an m.room.encrypted event; READER decrypts it to:");
    std::cout << event->decrypted->content.dump(2) << std::endl;
  } else {
    say("READER saw no message it could decrypt");
    ok = false;
  }
  say("stopping the relay with SIGTERM");
  relay.signal(SIGTERM);
  if (std::optional<ProcessEnd> end = relay.waitExit(5s)) say("the relay " + describe(*end));
  say(ok ? "done" : "done, with the problems above");
  return ok ? 0 : 1;
}
