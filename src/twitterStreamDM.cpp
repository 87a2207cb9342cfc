#include "twitterStreamDM.h"

#include <cstdlib>
#include <string>

#include "matrix.h"
#include "platform/console.h"
#include "platform/logLine.h"
#include "platform/settingsDecoder.h"
#include "platform/terminationSignal.h"
#include "twitterConfigClient.h"
#include "twitter_api/userStream.h"

namespace {

void ignoreMessage(const StreamMessage&) {}

}  // namespace

Demux relayDemux() {
  Demux demux;
  demux.all = ignoreMessage;
  demux.byKind.fill(ignoreMessage);
  demux.byKind[static_cast<size_t>(StreamKind::kDirectMessage)] = [](const StreamMessage& m) {
    handleDm(m.content);
  };
  return demux;
}

void handleDm(const nlohmann::ordered_json& dm) {
  std::string senderScreenName, text, createdAt;
  decodeParsedTextFields(
      dm, {{"sender_screen_name", &senderScreenName}, {"text", &text}, {"created_at", &createdAt}});
  // The account's own messages stay out of the room (byte-for-byte compare).
  if (senderScreenName == twitterConfig.ScreenName) return;
  matrixSendMsg(senderScreenName, text, createdAt);
}

void stream(const TwitterClient& client) {
  Demux demux = relayDemux();
  writeLine("Starting Stream...");
  UserStream::Opened opened = UserStream::open(client);
  if (!opened.stream) {
    logLine(opened.failure);
    std::exit(1);
  }
  while (std::optional<StreamMessage> message = opened.stream->take()) {
    demux.all(*message);
    demux.byKind[static_cast<size_t>(message->kind)](*message);
  }
  logLine(waitForTerminationSignal());
  writeLine("Stopping Stream...");
  opened.stream->stop();
}
