#include "twitter_api/xChatMedia.h"

#include <algorithm>

#include "twitter_api/apiAnswer.h"
#include "twitter_api/xChatApi.h"

HttpRequest chatMediaRequest(const TwitterClient& client, std::string_view conversationId,
                             std::string_view mediaHashKey) {
  return HttpRequest{"GET",
                     client.apiV2Base + "chat/media/" + conversationPathId(conversationId) + "/" +
                         pathSegment(mediaHashKey),
                     {},
                     {}};
}

MediaDownload mediaDownloadOf(const HttpRequest& request, const StreamOutcome& outcome,
                              std::uint64_t bytes) {
  MediaDownload download{MediaDownloadEnd::kPassing, outcome.status, bytes, {}};
  std::string address = requestAddress(request);
  switch (outcome.end) {
    case StreamEnd::kBodyEnded:
      download.end = MediaDownloadEnd::kComplete;
      return download;
    case StreamEnd::kStoppedByReader:
      download.end = MediaDownloadEnd::kStopped;
      download.failure = address + ": stopped after " + std::to_string(bytes) + " bytes";
      return download;
    case StreamEnd::kNotAccepted: {
      long status = outcome.status;
      download.failure = address + ": status " + std::to_string(status);
      bool givenUp = status >= 400 && status <= 499 && status != 429;
      // A redirect that was not followed will not be followed next time either.
      givenUp = givenUp || (status >= 300 && status <= 399);
      download.end = givenUp ? MediaDownloadEnd::kGivenUp : MediaDownloadEnd::kPassing;
      return download;
    }
    case StreamEnd::kReadFailed:
      download.failure = address + ": the connection broke after " + std::to_string(bytes) +
                         " bytes" + (outcome.failure.empty() ? "" : ": " + outcome.failure);
      return download;
    case StreamEnd::kStalled:
      download.failure = address + ": no byte came for too long";
      return download;
    case StreamEnd::kInterrupted:
      download.failure = address + ": interrupted";
      return download;
    case StreamEnd::kTransportFailure:
      break;
  }
  download.failure = outcome.failure.empty() ? address + ": no answer" : outcome.failure;
  return download;
}

MediaDownload downloadChatMedia(const TwitterClient& client, std::string_view conversationId,
                                std::string_view mediaHashKey, const MediaPieceReader& readPiece,
                                std::chrono::milliseconds stallLimit) {
  HttpRequest request = chatMediaRequest(client, conversationId, mediaHashKey);
  // libcurl hands over what each read gave; the pieces are gathered here to
  // the helper's size, so one piece is the most held at a time.
  std::string piece;
  piece.reserve(kChatMediaPieceBytes);
  std::uint64_t handedOn = 0;
  auto handOn = [&] {
    handedOn += piece.size();
    bool goOn = readPiece(piece);
    piece.clear();
    return goOn;
  };
  StreamTransfer transfer;
  StreamOutcome outcome = streamSigned(
      client, request, transfer,
      [&](std::string_view chunk) {
        while (!chunk.empty()) {
          size_t room = kChatMediaPieceBytes - piece.size();
          size_t taken = std::min(room, chunk.size());
          piece.append(chunk.substr(0, taken));
          chunk.remove_prefix(taken);
          if (piece.size() == kChatMediaPieceBytes && !handOn()) return false;
        }
        return true;
      },
      stallLimit);
  if (outcome.end == StreamEnd::kBodyEnded && !piece.empty() && !handOn()) {
    outcome.end = StreamEnd::kStoppedByReader;
  }
  return mediaDownloadOf(request, outcome, handedOn);
}
