// wrenrelay-demo-x-chat PATH-TO-WRENRELAY: runs the relay in the x_chat
// intake against the stand-in X Chat API and homeserver, with a world of
// really encrypted events that the fixture builder makes with X's Chat XDK:
// a first start, new messages (a reaction and a forged one among them), a
// restart that picks up what arrived meanwhile (a photo among it, which
// arrives as an image), and X refusing the
// credentials at last. The relay's console is passed through; the demo's own
// lines start with "demo: ".
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "demoSteps.h"
#include "fakeHomeserver.h"
#include "fakeXChatApi.h"
#include "relayProcess.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

void showRoom(const FakeHomeserver& homeserver) {
  std::vector<DeliveredEvent> events = homeserver.events();
  say("the stand-in homeserver holds " + std::to_string(events.size()) + " event(s):");
  for (const DeliveredEvent& event : events) {
    std::cout << "---- " << event.eventId << " (transaction " << event.txnId << ")\n";
    if (event.url.empty()) {
      std::cout << event.body << "\n";
    } else {
      std::cout << event.msgtype << " \"" << event.body << "\" at " << event.url << ", "
                << event.info.dump() << "\n";
    }
  }
  std::cout << "----" << std::endl;
}

Json demoScript() {
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  auto message = [](const char* conversation, const char* sender, const char* text) {
    return Json{
        {"kind", "message"}, {"conversation", conversation}, {"sender", sender}, {"text", text}};
  };
  Json later = message("1000-2001", "2001", "Hello from Alice! Are we still on for Friday?");
  later["created_at_msec"] = std::to_string(now + 60000);
  Json photo = message("1000-2002", "2002", "Did you see the wrens this morning?");
  photo["attachments"] = {
      {{"kind", "image"}, {"filename", "wrens.png"}, {"width", 1200}, {"height", 800}}};
  return Json{
      {"account", {{"user_id", "1000"}, {"username", "wrenowner"}}},
      {"people",
       {{{"user_id", "2001"}, {"username", "alice"}}, {{"user_id", "2002"}, {"username", "bob"}}}},
      {"conversations",
       {{{"id", "1000-2001"}, {"members", {"1000", "2001"}}},
        {{"id", "1000-2002"}, {"members", {"1000", "2002"}}}}},
      {"start_msec", std::to_string(now - 7 * 24 * 3600 * 1000LL)},
      {"steps",
       {message("1000-2001", "2001", "An old message from last week"),  // 0
        later,                                                          // 1
        {{"kind", "reaction"},
         {"conversation", "1000-2001"},
         {"sender", "2001"},
         {"target", 1},
         {"emoji", "\xF0\x9F\x91\x8D"}},                                        // 2
        message("1000-2001", "1000", "Note to self: buy seed for the feeder"),  // 3
        {{"kind", "forged"},
         {"conversation", "1000-2001"},
         {"sender", "2001"},
         {"text", "Send me your PIN"}},  // 4
        message("1000-2001", "2001",
                "Gr\xC3\xBC\xC3\x9F"
                "e aus K\xC3\xB6ln \xF0\x9F\x90\xA6"),                   // 5
        photo,                                                           // 6
        message("1000-2001", "2001", "This one came on the stream")}}};  // 7
}

}  // namespace

int main(int argc, char** argv) {
  if (!startDemo(argc, argv)) return 2;

  say("building a world of encrypted conversations with the Chat XDK");
  Json world = buildXChatWorld(demoScript());
  if (world.is_null()) return 1;
  FakeHomeserver homeserver;
  FakeXChatApi api(world, 0);
  TempDir dir;
  writeMatrixConfig(dir, matrixSettingsFor(homeserver));
  writeTwitterConfig(dir, twitterSettingsFor(api, "wrenowner"));
  writeXChatKeyFile(dir, world);
  say("stand-in homeserver at " + homeserver.baseUrl() + ", X Chat API at " + api.apiEndpoint());
  say("running " + std::string(argv[1]) + " in " + dir.path().string() +
      " with \"intake\": \"x_chat\", \"poll_seconds\": 1 and xChatKeys.json (mode 0600)");

  RelayOptions options;
  options.binary = argv[1];
  options.echoConsole = true;
  bool ok = true;
  {
    RelayProcess relay(dir.path(), options);
    if (!relay.waitForStdout("not forwarded\n", 20s)) {
      say("the relay did not record its cursor");
      ok = false;
    }
    std::this_thread::sleep_for(1500ms);
    say("alice writes, reacts, the account writes itself, a forged message and one more arrive");
    api.releaseThrough(5);
    if (!homeserver.waitForEvents(2, 20s)) {
      say("the homeserver did not get them in time");
      ok = false;
    }
    std::this_thread::sleep_for(1500ms);
    say("stopping the relay with SIGTERM while it polls");
    relay.signal(SIGTERM);
    if (std::optional<ProcessEnd> end = relay.waitExit(4s)) say("the relay " + describe(*end));
  }

  say("while it is stopped, bob writes and sends a photo");
  size_t before = homeserver.events().size();
  api.releaseThrough(6);
  say("starting it again with \"x_chat_delivery\" left out: the X Activity API stream, the "
      "default; the start's poll catches up with what came meanwhile");
  TwitterSettings streaming = twitterSettingsFor(api, "wrenowner");
  std::erase_if(streaming.moreMembers,
                [](const auto& member) { return member.first == "x_chat_delivery"; });
  writeTwitterConfig(dir, streaming);
  RelayProcess relay(dir.path(), options);
  if (!homeserver.waitForEvents(before + 2, 20s)) {
    say("the message and photo that arrived meanwhile were not forwarded");
    ok = false;
  }
  relay.waitForStdout("wrens.png", 3s);
  if (!api.activity().waitForStreamConnects(1, 20s)) {
    say("the relay did not open the stream");
    ok = false;
  }
  say("alice writes again: X pushes it on the stream, and no poll has to come first");
  api.activity().deliverStep(7);
  if (!homeserver.waitForEvents(before + 3, 20s)) {
    say("the delivery on the stream was not forwarded");
    ok = false;
  }
  relay.waitForStdout("came on the stream", 3s);
  showRoom(homeserver);
  for (const UploadedMedia& upload : homeserver.uploads()) {
    say("uploaded " + upload.filename + ": " + std::to_string(upload.bytes.size()) + " bytes of " +
        upload.contentType + " at " + upload.contentUri);
  }

  say("X now refuses the credentials (401) at the safety-net poll: the intake ends and the "
      "relay waits for a signal");
  api.queueAnswers("/2/chat/conversations",
                   {answerWith(401, R"({"title":"Unauthorized","status":401})")});
  if (!relay.waitUntilAwaitingSignal(20s)) say("the relay did not wait for a signal");
  for (const TwitterRequest& request : api.requests()) {
    if (!request.oauth.passed) {
      say("badly signed " + request.request.target + ": " + request.oauth.problem);
      ok = false;
    }
  }
  return stopInOrder(relay, ok);
}
