// The X Chat media download (docs/x-chat.md): GET 2/chat/media/{conversation}/
// {media_hash_key}, authorized as every X Chat request, its encrypted body
// handed on in bounded pieces as it arrives, so no file is held whole here.
// Pure but for downloadChatMedia(), which sends; safe from any thread, one
// download per call. Knows nothing of the Matrix side.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/httpClient.h"
#include "twitter_api/twitterClient.h"

// The most bytes of ciphertext one piece holds: what the helper takes per push.
inline constexpr size_t kChatMediaPieceBytes = 64 * 1024;

// GET 2/chat/media/{conversation id, ":" written as "-"}/{media_hash_key}.
HttpRequest chatMediaRequest(const TwitterClient& client, std::string_view conversationId,
                             std::string_view mediaHashKey);

enum class MediaDownloadEnd {
  kComplete,  // 200, and the body ended cleanly: every piece was handed on
  kGivenUp,   // a 4xx but 429 (404: gone, 413: too large, ...): asking again will not help
  kPassing,   // no answer, 429, 5xx, a broken or stalled body: worth asking at the next poll
  kStopped,   // the piece reader said stop
};

struct MediaDownload {
  MediaDownloadEnd end = MediaDownloadEnd::kPassing;
  long status = 0;          // 0 when nothing answered
  std::uint64_t bytes = 0;  // ciphertext handed on
  std::string failure;      // for the log: "GET <address>: status 404", ...; empty when complete
};

// Returns false to stop the download.
using MediaPieceReader = std::function<bool(std::string_view piece)>;

// The end of a download from how its stream ended.
MediaDownload mediaDownloadOf(const HttpRequest& request, const StreamOutcome& outcome,
                              std::uint64_t bytes);

// Downloads one file, handing `readPiece` its ciphertext in order, in pieces
// of 1 to kChatMediaPieceBytes (only the last one shorter). A connection
// silent for `stallLimit` ends it as passing.
MediaDownload downloadChatMedia(const TwitterClient& client, std::string_view conversationId,
                                std::string_view mediaHashKey, const MediaPieceReader& readPiece,
                                std::chrono::milliseconds stallLimit = std::chrono::seconds(60));
