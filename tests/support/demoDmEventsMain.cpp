// wrenrelay-demo-dm-events PATH-TO-WRENRELAY: runs the relay in the dm_events
// intake against the stand-in X API and homeserver with made-up credentials:
// a first start, new messages, a restart that picks up what arrived
// meanwhile, and X refusing the credentials at last. The relay's console is
// passed through; the demo's own lines start with "demo: ".
#include <csignal>
#include <iostream>
#include <string>

#include "demoSteps.h"
#include "fakeHomeserver.h"
#include "fakeXApi.h"
#include "relayProcess.h"

using namespace std::chrono_literals;

namespace {

void showRoom(const FakeHomeserver& homeserver) {
  std::vector<DeliveredEvent> events = homeserver.events();
  say("the stand-in homeserver holds " + std::to_string(events.size()) + " event(s):");
  for (const DeliveredEvent& event : events) {
    std::cout << "---- " << event.eventId << " (transaction " << event.txnId << ")\n"
              << event.body << "\n";
  }
  std::cout << "----" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (!startDemo(argc, argv)) return 2;

  FakeHomeserver homeserver;
  FakeXApi api;
  api.addMessage("alice", "An old message from last week");
  TempDir dir;
  writeMatrixConfig(dir, matrixSettingsFor(homeserver));
  writeTwitterConfig(dir, twitterSettingsFor(api));
  say("stand-in homeserver at " + homeserver.baseUrl() + ", X API at " + api.apiEndpoint());
  say("running " + std::string(argv[1]) + " in " + dir.path().string() +
      " with \"intake\": \"dm_events\" and \"poll_seconds\": 1");

  RelayOptions options;
  options.binary = argv[1];
  options.echoConsole = true;
  bool ok = true;
  {
    RelayProcess relay(dir.path(), options);
    if (!relay.waitForStdout("not forwarded\n", 10s)) {
      say("the relay did not record its cursor");
      ok = false;
    }
    say("three new direct messages arrive, one of them sent by the account itself");
    api.addMessage("alice", "Hello from Alice! Are we still on for Friday?");
    api.addMessage(kOwnerScreenName, "Note to self: buy seed for the feeder");
    api.addMessage("carol", "Grüße aus Köln \xF0\x9F\x90\xA6");
    if (!homeserver.waitForEvents(2, 10s)) {
      say("the homeserver did not get them in time");
      ok = false;
    }
    // One more poll: by then the cursor has moved past the last forward.
    api.waitForDmEventsRequests(api.dmEventsRequests().size() + 1, 3s);
    say("stopping the relay with SIGTERM while it polls");
    relay.signal(SIGTERM);
    if (std::optional<ProcessEnd> end = relay.waitExit(4s)) say("the relay " + describe(*end));
  }

  say("while it is stopped, bob writes");
  api.addMessage("bob", "Did you see the wrens this morning?");
  say("starting it again; the cursor file tells it where it was");
  RelayProcess relay(dir.path(), options);
  if (!homeserver.waitForEvents(3, 10s)) {
    say("the message that arrived meanwhile was not forwarded");
    ok = false;
  }
  relay.waitForStdout("wrens this morning", 3s);
  showRoom(homeserver);

  say("X now refuses the credentials (401): the intake ends and the relay waits for a signal");
  api.queueDmEventsAnswers({answerWith(401, R"({"title":"Unauthorized","status":401})")});
  if (!relay.waitUntilAwaitingSignal(5s)) say("the relay did not wait for a signal");
  for (const TwitterRequest& request : api.requests()) {
    if (!request.oauth.passed) {
      say("badly signed " + request.request.target + ": " + request.oauth.problem);
      ok = false;
    }
  }
  return stopInOrder(relay, ok);
}
