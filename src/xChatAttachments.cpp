#include "xChatAttachments.h"

#include <openssl/evp.h>

#include "mediaNames.h"
#include "platform/base64.h"
#include "platform/console.h"
#include "platform/logLine.h"
#include "twitter_api/xChatMedia.h"

namespace {

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return lowerHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string fileName(const DecryptedEvent& message, const XChatMedia& media) {
  return "X Chat message " + message.messageId + ", attachment " + std::to_string(media.place) +
         " (" + logSafe(media.kind.substr(0, 16)) + ")";
}

// What stopped a download from inside its piece reader.
struct ReaderStop {
  ForwardResult result = ForwardResult::kPassingFailure;
  std::string why;      // for the line, when given up
  std::string failure;  // for the log
};

}  // namespace

std::string attachmentLine(std::string_view kind, std::string_view why) {
  std::string line = "[attachment: " + std::string(kind);
  if (!why.empty()) line.append(", ").append(why);
  return line + "]";
}

std::string sizeInWords(std::uint64_t bytes, bool roundDown) {
  static const struct {
    std::uint64_t unit;
    const char* name;
  } units[] = {{1ull << 30, " GB"}, {1ull << 20, " MB"}, {1ull << 10, " KB"}};
  for (const auto& unit : units) {
    if (bytes < unit.unit) continue;
    std::uint64_t whole = bytes / unit.unit;
    if (!roundDown && bytes % unit.unit != 0) ++whole;
    return std::to_string(whole) + unit.name;
  }
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string mediaTxnId(std::string_view messageId, size_t place) {
  return "xchat-" + std::string(messageId) + "-" + std::to_string(place);
}

XChatAttachments::XChatAttachments(const TwitterClient& client, XChatHelper& helper,
                                   MatrixSession& matrix)
    : client_(client), helper_(helper), matrix_(matrix) {}

PreparedFiles XChatAttachments::prepare(const DecryptedEvent& message) {
  if (uploadsOf_ != message.messageId) {
    uploads_.clear();
    uploadsOf_ = message.messageId;
  }
  PreparedFiles files;
  for (const std::string& kind : message.attachments) files.lines.push_back(attachmentLine(kind));
  for (const XChatMedia& media : message.media) {
    // A place outside the message's attachments names nothing it shows.
    if (media.place >= files.lines.size()) continue;
    // A plain upload is not reused once the room has turned encryption on.
    if (auto uploaded = uploads_.find(media.place);
        uploaded != uploads_.end() && (uploaded->second.file || !roomIsEncrypted(matrix_))) {
      files.lines[media.place].clear();
      files.events.emplace_back(media.place, uploaded->second);
      continue;
    }
    FileFate fate = relayFile(message, media);
    if (fate.result == ForwardResult::kPassingFailure || fate.result == ForwardResult::kHeld) {
      files.result = fate.result;
      return files;
    }
    if (fate.event) {
      files.lines[media.place].clear();
      uploads_[media.place] = *fate.event;
      files.events.emplace_back(media.place, std::move(*fate.event));
    } else {
      files.lines[media.place] = attachmentLine(media.kind, fate.why);
    }
  }
  return files;
}

XChatAttachments::FileFate XChatAttachments::relayFile(const DecryptedEvent& message,
                                                       const XChatMedia& media) {
  std::string name = fileName(message, media);
  auto givenUp = [&](std::string why, const std::string& failure) {
    logLine(name + ": " + failure + "; it is given up, and the text says so");
    return FileFate{ForwardResult::kFinalFailure, std::nullopt, std::move(why)};
  };
  auto passing = [&](ForwardResult result, const std::string& failure) {
    logLine(name + ": " + failure + "; the message is tried again on the next poll");
    return FileFate{result, std::nullopt, {}};
  };

  std::optional<std::uint64_t> homeserverLimit = matrixUploadLimit(matrix_);
  std::uint64_t limit = homeserverLimit.value_or(kLargestFileWithoutLimit);
  std::string overLimit = std::string("over the ") +
                          (homeserverLimit ? "homeserver's " : "relay's ") +
                          sizeInWords(limit, true) + " limit";
  if (media.filesizeBytes && *media.filesizeBytes > limit) {
    return givenUp(sizeInWords(*media.filesizeBytes) + ", " + overLimit,
                   "its " + std::to_string(*media.filesizeBytes) + " bytes are " + overLimit);
  }
  if (media.mediaHashKey.empty()) {
    return givenUp("could not be downloaded", "it names no media_hash_key");
  }
  MediaOpened opened = helper_.mediaOpen(message.conversationId, message.keyVersion);
  // Without the key (a helper restarted since the decrypt), the next poll
  // decrypts the message again and the helper keeps its key anew.
  if (!opened.reply.ok) return passing(ForwardResult::kPassingFailure, opened.reply.error);

  std::string plain;
  // The sender's size saves the copies of a growing buffer; a wrong one
  // only costs them.
  if (media.filesizeBytes) plain.reserve(*media.filesizeBytes);
  std::optional<ReaderStop> stop;
  auto take = [&](const MediaPiece& piece) {
    if (!piece.reply.ok) {
      if (piece.reply.code == kMediaNotAuthentic) {
        stop = {ForwardResult::kFinalFailure, "could not be decrypted", piece.reply.error};
      } else if (piece.reply.code == kMediaCutShort) {
        stop = {ForwardResult::kFinalFailure, "was cut short", piece.reply.error};
      } else {
        stop = {ForwardResult::kPassingFailure, {}, piece.reply.error};
      }
      return false;
    }
    if (plain.size() + piece.bytes.size() > limit) {
      stop = {ForwardResult::kFinalFailure, overLimit, "it is " + overLimit};
      return false;
    }
    plain += piece.bytes;
    return true;
  };
  MediaDownload download = downloadChatMedia(
      client_, message.conversationId, media.mediaHashKey, [&](std::string_view ciphertext) {
        return take(helper_.mediaPush(opened.handle, ciphertext));
      });
  if (download.end == MediaDownloadEnd::kComplete && !take(helper_.mediaFinish(opened.handle))) {
    download.end = MediaDownloadEnd::kStopped;
  }
  switch (download.end) {
    case MediaDownloadEnd::kComplete:
      break;
    case MediaDownloadEnd::kGivenUp:
      return givenUp("could not be downloaded", download.failure);
    case MediaDownloadEnd::kPassing:
      return passing(ForwardResult::kPassingFailure, download.failure);
    case MediaDownloadEnd::kStopped:
      if (!stop) return passing(ForwardResult::kPassingFailure, download.failure);
      if (stop->result == ForwardResult::kFinalFailure) return givenUp(stop->why, stop->failure);
      return passing(ForwardResult::kPassingFailure, stop->failure);
  }
  if (!media.plaintextSha256.empty() && sha256Hex(plain) != media.plaintextSha256) {
    return givenUp("did not match its checksum",
                   "the SHA-256 of its " + std::to_string(plain.size()) +
                       " bytes is not the plaintext_sha256 the message gives");
  }

  // Logged and carried on: a file whose type cannot be told is sent as
  // application/octet-stream, with the sender's dimensions.
  MediaSniff sniff = helper_.mediaSniff(plain);
  if (!sniff.reply.ok) logLine(name + ": its type is not known: " + sniff.reply.error);
  MatrixMediaEvent event;
  event.msgtype = std::string(mediaMsgtype(media.kind));
  event.body = cleanedFilename(media.filename, media.kind);
  event.mimetype = contentTypeToSend(sniff.mimetype, {});
  event.size = plain.size();
  bool sniffedSize = sniff.width && sniff.height;
  event.width = sniffedSize ? sniff.width : media.width;
  event.height = sniffedSize ? sniff.height : media.height;
  MatrixUpload upload = matrixUploadMedia(matrix_, std::move(plain), event.mimetype, event.body);
  switch (upload.result) {
    case ForwardResult::kDelivered:
      event.url = std::move(upload.contentUri);
      event.file = std::move(upload.file);
      return {ForwardResult::kDelivered, std::move(event), {}};
    case ForwardResult::kPassingFailure:
    case ForwardResult::kHeld:
      return passing(upload.result, upload.failure);
    case ForwardResult::kFinalFailure:
      break;
  }
  return givenUp("was refused by the homeserver", upload.failure);
}
