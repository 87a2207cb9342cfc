#include "twitterStreamDM.h"

#include <cstdlib>
#include <string>

#include "matrix.h"
#include "platform/console.h"
#include "platform/logLine.h"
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
    handleDm(m.directMessage);
  };
  return demux;
}

void handleDm(const DirectMessage& dm) {
  // The account's own messages stay out of the room (byte-for-byte compare).
  if (dm.senderScreenName == twitterConfig.ScreenName) return;
  matrixSendMsg(dm.senderScreenName, dm.text, dm.createdAt);
}

void stream(const TwitterClient& client) {
  Demux demux = relayDemux();
  writeLine("Starting Stream...");
  UserStream::Opened opened = UserStream::open(client);
  if (!opened.stream) {
    exitWith(opened.failure);
  }
  StreamMessage message;
  while (opened.stream->take(message)) {
    demux.all(message);
    demux.byKind[static_cast<size_t>(message.kind)](message);
  }
  logLine(waitForTerminationSignal());
  writeLine("Stopping Stream...");
  opened.stream->stop();
}
