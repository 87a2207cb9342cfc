// The X Chat intake: checks the account's key file and starts the decrypting
// helper before the Matrix login, then polls the encrypted conversations,
// forwards the new text messages oldest first and keeps a cursor file per
// conversation, so that none is lost or doubled across a restart. Main flow
// only; see docs/x-chat.md.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix.h"
#include "platform/stateFile.h"
#include "twitterConfigClient.h"
#include "twitterUserOperations.h"
#include "twitter_api/twitterClient.h"
#include "twitter_api/xChatApi.h"
#include "twitter_api/xChatHelper.h"
#include "xChatCursor.h"
#include "xChatKept.h"

// The forwarded text of a message with attachments: its text, then the
// non-empty `attachmentLines` (one per attachment; empty for a file that
// arrives as media), or without them one line per attachment naming its kind.
std::string xChatMessageText(const DecryptedEvent& event,
                             const std::vector<std::string>& attachmentLines);
std::string xChatMessageText(const DecryptedEvent& event);

// The forwarded text of a message: xChatMessageText(), and for one sent
// without end-to-end encryption the line "(not end-to-end encrypted)".
std::string xChatForwardedText(const DecryptedEvent& event,
                               const std::vector<std::string>& attachmentLines);

// The room's notice of a kept event, from @`username` at `createdAt` (the
// classic time form), for the XDK's `reason`.
std::string keptNoticeText(std::string_view username, std::string_view createdAt,
                           std::string_view reason);

// Whether a decrypted event is a message the relay forwards: a text message
// (its content type "text", or none given) sent by someone other than `accountId`.
bool isForwardedKind(const DecryptedEvent& event, std::string_view accountId);

// What the intake keeps from the checks before the Matrix login.
struct XChatStart {
  StateLock lock;  // held for the run: one relay per directory
  XChatCursor cursor;
  bool firstStart = false;      // the cursor was started, and saved, by these checks
  std::vector<KeptEvent> kept;  // xChatKept.json, oldest first
  OwnAccount account;
  std::unique_ptr<XChatHelper> helper;
  std::map<std::string, std::vector<XChatPublicKey>> publicKeys;  // by user ID
  // The OAuth 2.0 user tokens the checks already used, when
  // "oauth2_client_id" is set: the run goes on with the same keeper.
  std::shared_ptr<BearerTokenSource> bearer;
};

// Before the Matrix login, holding the directory's `lock`, for
// twitterConfig.json's `settings`: reads the cursor file and xChatKept.json,
// checks xTokens.json, reads and checks xChatKeys.json and starts the
// helper; then, with the
// OAuth 2.0 user tokens when the client keys are set (exchanged first when
// the file is missing), finds the account (2/users/me) and its registered
// public key, and hands the keys to the helper; last, on a first start, it
// saves the first cursor, so that a directory that cannot take it (read-only,
// a full disk) stops the relay before it logs in anywhere. Any failure is one
// log line, then the process ends with status 1.
XChatStart prepareXChatOrExit(StateLock lock, std::string_view settings);

// Prints "Starting Stream..." (and, on a first start, that the cursor started), then
// polls at once and every poll interval of `settings`, forwarding through
// `matrix`. With "x_chat_delivery" "stream" (the
// default) it also brings up the X Activity API stream after the first poll
// and forwards its deliveries as they come, on this thread between polls;
// while the stream is up the poll is the safety net, ten intervals apart (at
// most 10 minutes). Returns only after X has refused the credentials for good
// and SIGINT or SIGTERM has been received; until then both signals end the
// process by their default action (the helper ends with it).
void listenForXChat(const TwitterClient& client, XChatStart& start,
                    const ListeningSettings& settings, MatrixSession& matrix);
