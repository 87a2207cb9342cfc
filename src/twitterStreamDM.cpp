#include "twitterStreamDM.h"

#include <cstdlib>
#include <string>

#include "platform/console.h"
#include "platform/logLine.h"
#include "platform/terminationSignal.h"
#include "twitter_api/userStream.h"

namespace {

void ignoreMessage(const StreamMessage&) {}

}  // namespace

Demux relayDemux(std::string_view ownScreenName, MatrixSession& matrix) {
  Demux demux;
  demux.all = ignoreMessage;
  demux.byKind.fill(ignoreMessage);
  demux.byKind[static_cast<size_t>(StreamKind::kDirectMessage)] =
      [ownScreenName, &matrix](const StreamMessage& m) {
        handleDm(m.directMessage, ownScreenName, matrix);
      };
  return demux;
}

void handleDm(const DirectMessage& dm, std::string_view ownScreenName, MatrixSession& matrix) {
  // The account's own messages stay out of the room (byte-for-byte compare).
  if (dm.senderScreenName == ownScreenName) return;
  matrixSendMsg(matrix, dm.senderScreenName, dm.text, dm.createdAt);
}

void stream(const TwitterClient& client, const ListeningSettings& settings, MatrixSession& matrix) {
  Demux demux = relayDemux(settings.ownScreenName, matrix);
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
