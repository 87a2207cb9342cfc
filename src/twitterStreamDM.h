// The listening stage: routes every message of the user stream and forwards
// each direct message the account did not send itself to the Matrix room.
// Main flow only; messages are handled one at a time, in stream order.
#pragma once

#include <array>
#include <functional>
#include <string_view>

#include "matrix.h"
#include "twitterConfigClient.h"
#include "twitter_api/streamMessage.h"
#include "twitter_api/twitterClient.h"

using MessageHandler = std::function<void(const StreamMessage&)>;

// One handler for every message, then one per kind.
struct Demux {
  MessageHandler all;
  std::array<MessageHandler, static_cast<size_t>(StreamKind::kFailure) + 1> byKind;
};

// The router of the relay: every entry does nothing but the direct-message
// one, which hands each message to handleDm(). `ownScreenName` and `matrix`
// must outlive the router.
Demux relayDemux(std::string_view ownScreenName, MatrixSession& matrix);

// Forwards `dm` through `matrix` unless its sender is the account.
void handleDm(const DirectMessage& dm, std::string_view ownScreenName, MatrixSession& matrix);

// Opens the stream and forwards messages until it ends for good, then waits
// for SIGINT or SIGTERM, stops the stream and returns. When the stream cannot
// be opened, logs why and ends the process with status 1.
void stream(const TwitterClient& client, const ListeningSettings& settings, MatrixSession& matrix);
