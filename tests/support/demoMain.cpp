// wrenrelay-demo PATH-TO-WRENRELAY: runs the relay against the stand-in
// Twitter and homeserver with made-up credentials, streams a few records,
// shows what reached the room and stops the relay with SIGINT. The relay's
// console is passed through; the demo's own lines start with "demo: ".
#include <iostream>
#include <string>

#include "demoSteps.h"
#include "fakeHomeserver.h"
#include "fakeTwitter.h"
#include "relayProcess.h"

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSelfNote = "Note to self: buy seed for the feeder";
constexpr std::string_view kLastMessage = "Grüße aus Köln \xF0\x9F\x90\xA6 \"quoted\"";

}  // namespace

int main(int argc, char** argv) {
  if (!startDemo(argc, argv)) return 2;

  FakeHomeserver homeserver;
  FakeTwitter twitter;
  twitter.queueStreamAttempts({streamingAttempt({
      writeRecord(friendsRecord({4101, 4102, 4103})),
      writeRecord(dmRecord("alice", "Hello from Alice! Are we still on for Friday?",
                           "Tue Mar 05 09:15:00 +0000 2019")),
      writeBytes("\r\n"),
      writeRecord(
          tweetRecord("bob", "Just set up my wren nest box", "Tue Mar 05 09:16:30 +0000 2019", 3)),
      writeRecord(dmRecord(kOwnerScreenName, kSelfNote, "Tue Mar 05 09:17:00 +0000 2019", "alice")),
      writeRecord(eventRecord("follow", "carol", kOwnerScreenName)),
      writeRecord(dmRecord("carol", kLastMessage, "Tue Mar 05 09:18:45 +0000 2019")),
      holdStream(),
      endStream(),
  })});
  // Once the first stream ends, every new attempt is refused.
  twitter.setAfterScript(AfterScript::kRefuseWith401);

  TempDir dir;
  writeMatrixConfig(dir, matrixSettingsFor(homeserver));
  writeTwitterConfig(dir, twitterSettingsFor(twitter));
  say("stand-in homeserver at " + homeserver.baseUrl() + ", Twitter REST at " +
      twitter.apiEndpoint() + ", user stream at " + twitter.streamEndpoint());
  say("running " + std::string(argv[1]) + " in " + dir.path().string());

  RelayOptions options;
  options.binary = argv[1];
  options.echoConsole = true;
  RelayProcess relay(dir.path(), options);

  bool ok = true;
  constexpr size_t kForwarded = 2;  // alice's and carol's; not the account's own
  if (!homeserver.waitForEvents(kForwarded, 10s)) {
    say("the homeserver did not get the direct messages in time");
    ok = false;
  }
  // Lets the relay finish its echo of the last one before the summary.
  relay.waitForStdout(kLastMessage, 3s);
  std::vector<DeliveredEvent> events = homeserver.events();
  say("the stand-in homeserver received " + std::to_string(events.size()) + " event(s):");
  for (const DeliveredEvent& event : events) {
    std::cout << "---- " << event.eventId << " in " << event.roomId << " (" << event.msgtype
              << ")\n"
              << event.body << "\n";
    if (event.body.find(kSelfNote) != std::string::npos) {
      say("the account's own direct message was forwarded, which it must not be");
      ok = false;
    }
  }
  std::cout << "----" << std::endl;

  say("ending the stream; the next connection attempt is refused with 401");
  twitter.releaseHeldStreams();
  if (!twitter.waitForStreamAttempts(2, 3s)) say("the relay did not connect again");

  for (const TwitterRequest& request : twitter.apiRequests()) {
    if (!request.oauth.passed) {
      say("badly signed " + request.request.path + ": " + request.oauth.problem);
      ok = false;
    }
  }
  for (const TwitterRequest& request : twitter.streamRequests()) {
    if (!request.oauth.passed) {
      say("badly signed " + request.request.path + ": " + request.oauth.problem);
      ok = false;
    }
  }

  return stopInOrder(relay, ok);
}
