/*
 * Runs a Node script as a child process and speaks to it in lines of JSON, one request and one
 * answer at a time. The constructor starts the script and opens the device, keeping the upload
 * body it returns. Everything later goes through ask(), which turns a broken pipe or a missing
 * answer into an ordinary failed answer.
 */
#include "readerDevice.h"

#include <chrono>
#include <utility>

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// Loading the package's WASM takes the longest.
constexpr auto kAnswerLimit = 60s;

}  // namespace

ReaderDevice::ReaderDevice(std::string userId, std::string deviceId)
    : userId_(std::move(userId)), deviceId_(std::move(deviceId)) {
  std::optional<std::string> node = findOnPath("node");
  if (!node) {
    failure_ = "node is not on PATH";
    return;
  }
  if (std::optional<std::string> failure =
          child_.start({*node, WRENRELAY_SOURCE_DIR "/tests/support/readerDevice.mjs"})) {
    failure_ = *failure;
    return;
  }
  ChildLine ready = child_.readLine(kAnswerLimit);
  if (ready.end != LineEnd::kLine) {
    failure_ = "the reader device did not start";
    return;
  }
  Json opened = ask({{"op", "open"}, {"user_id", userId_}, {"device_id", deviceId_}});
  if (!opened.value("ok", false)) {
    failure_ = "the reader device did not open: " + opened.dump();
    return;
  }
  keysUpload_ = opened["keys_upload"];
}

// Requests carry no number, so an answer belongs to its request only by order. The result is an
// object in every case, which lets callers use value() on it; a line that is not a JSON object
// comes back as the "error" text.
Json ReaderDevice::ask(const Json& request) {
  if (!child_.writeLine(request.dump(), kAnswerLimit)) {
    failure_ = "the reader device took no request";
    return {{"ok", false}, {"error", failure_}};
  }
  ChildLine line = child_.readLine(kAnswerLimit);
  if (line.end != LineEnd::kLine) {
    failure_ = "the reader device gave no answer";
    return {{"ok", false}, {"error", failure_}};
  }
  Json answer = Json::parse(line.line, nullptr, false);
  return answer.is_object() ? answer : Json{{"ok", false}, {"error", line.line}};
}

// sendsTaken_ is an index into `sends`, so each call must pass the same list, only grown. After a
// call with 3 sends, a call with 5 looks at indexes 3 and 4. Returns -1 when the answer holds no
// count.
int ReaderDevice::receive(const std::vector<ToDeviceSend>& sends, const std::string& sender) {
  Json events = Json::array();
  for (; sendsTaken_ < sends.size(); ++sendsTaken_) {
    const ToDeviceSend& send = sends[sendsTaken_];
    auto user = send.messages.find(userId_);
    if (user == send.messages.end() || !user->contains(deviceId_)) continue;
    events.push_back(
        {{"type", send.eventType}, {"sender", sender}, {"content", (*user)[deviceId_]}});
  }
  Json answer = ask({{"op", "receive"}, {"to_device", events}});
  return answer.value("decrypted", -1);
}

Json ReaderDevice::decrypt(const DeliveredEvent& event, const std::string& sender,
                           const std::string& roomId) {
  Json roomEvent{{"type", event.type},
                 {"sender", sender},
                 {"event_id", event.eventId},
                 {"room_id", roomId},
                 {"origin_server_ts", 1767225600000},
                 {"content", Json::parse(event.request.body, nullptr, false)}};
  Json answer = ask({{"op", "decrypt"}, {"room_id", roomId}, {"event", roomEvent}});
  if (answer.value("ok", false)) return answer["event"];
  return {{"error", answer.value("code", "") + " " + answer.value("description", "") +
                        answer.value("error", "")}};
}
