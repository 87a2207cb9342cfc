// The files of one forwarded X Chat message, relayed as Matrix media: each
// media attachment is downloaded from X, opened piece by piece in the helper,
// checked and uploaded to the homeserver before the message's text goes, so
// that the text knows which attachments need a line; the media events follow
// the text. One file is in memory at a time, none on disk. Main flow only;
// docs/x-chat.md ("Files") gives the order and what is given up.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix.h"
#include "twitter_api/twitterClient.h"
#include "twitter_api/xChatHelper.h"

// The most bytes of one file the relay holds when the homeserver names no
// upload limit.
inline constexpr std::uint64_t kLargestFileWithoutLimit = 512ull * 1024 * 1024;

// A message's attachments as the room gets them.
struct PreparedFiles {
  // kDelivered: every file was uploaded or given up, and the text may go.
  // kPassingFailure or kHeld: the message (its text and files) waits for
  // the next poll, as a forward that failed so.
  ForwardResult result = ForwardResult::kDelivered;
  // One per attachment, in order: its line in the text, or empty for a file
  // that arrives as media.
  std::vector<std::string> lines;
  // The media events to send after the text, by the attachment's place.
  std::vector<std::pair<size_t, MatrixMediaEvent>> events;
};

// "[attachment: <kind>]", or with `why` "[attachment: <kind>, <why>]".
std::string attachmentLine(std::string_view kind, std::string_view why = {});

// A size for people: "900 bytes", "12 KB", "310 MB", "2 GB" (binary units),
// rounded up, or down when `roundDown` (a limit is not overstated).
std::string sizeInWords(std::uint64_t bytes, bool roundDown = false);

// The transaction ID of the media event of the attachment at `place`.
std::string mediaTxnId(std::string_view messageId, size_t place);

class XChatAttachments {
 public:
  XChatAttachments(const TwitterClient& client, XChatHelper& helper, MatrixSession& matrix);

  // Fetches, opens, checks and uploads the media attachments of `message`
  // (a decrypted message about to be forwarded) one after the other, and
  // names the others. A message asked for again after a passing failure
  // reuses the uploads this run already made for it.
  PreparedFiles prepare(const DecryptedEvent& message);

 private:
  // One file: its media event, or its line (the failure logged), or a
  // passing result.
  struct FileFate {
    ForwardResult result = ForwardResult::kDelivered;
    std::optional<MatrixMediaEvent> event;
    std::string why;  // for the line, when given up
  };
  FileFate relayFile(const DecryptedEvent& message, const XChatMedia& media);

  const TwitterClient& client_;
  XChatHelper& helper_;
  MatrixSession& matrix_;
  // The uploads made for the message last prepared, by place.
  std::string uploadsOf_;
  std::map<size_t, MatrixMediaEvent> uploads_;
};
