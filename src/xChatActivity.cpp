#include "xChatActivity.h"

#include <algorithm>
#include <thread>

#include "platform/logLine.h"
#include "twitter_api/activityApi.h"
#include "twitter_api/streamTask.h"

XChatActivity::XChatActivity(const TwitterClient& client, std::string accountId,
                             Clock::duration passingRetry)
    : client_(client),
      accountId_(std::move(accountId)),
      passingRetry_(passingRetry),
      tryAt_(Clock::now()) {}

XChatActivity::~XChatActivity() { stop(); }

void XChatActivity::stop() {
  stopped_ = true;
  up_ = false;
  if (stream_) stream_->stop();
  stream_.reset();
}

void XChatActivity::notAllowed(const std::string& failure) {
  logLine(failure +
          ": X does not allow this app the X Activity API at its access level (not on the Free "
          "tier), so X Chat messages arrive by polling every poll_seconds, as with "
          "\"x_chat_delivery\": \"poll\"; the stream is tried again in an hour");
  tryAt_ = Clock::now() + kStreamRetryAfterRefusal;
}

bool XChatActivity::bringUp() {
  // A new token each time: one X refused before is not asked for again.
  token_ = std::make_shared<AppToken>(client_);
  TwitterClient asApp = appClient(client_, token_);
  ActivityAnswer<std::optional<ActivitySubscription>> found =
      findRelaySubscription(asApp, accountId_);
  if (found.outcome == ActivityOutcome::kAnswer && !found.body) {
    // Only when X listed none: whatever the restarts, never a second one.
    ActivityAnswer<ActivitySubscription> created = createSubscription(client_, accountId_);
    if (created.outcome == ActivityOutcome::kAnswer) {
      logLine("X Activity API subscription " + created.body.id +
              " created: chat.received for the account, tag \"" +
              std::string(kRelaySubscriptionTag) + "\"");
    }
    found.outcome = created.outcome;
    found.failure = created.failure;
  }
  if (found.outcome == ActivityOutcome::kNotAllowed) {
    notAllowed(found.failure);
    return false;
  }
  if (found.outcome != ActivityOutcome::kAnswer) {
    bool refused = found.outcome == ActivityOutcome::kRefused;
    Clock::duration retry = refused ? Clock::duration(kStreamRetryAfterRefusal) : passingRetry_;
    logLine(found.failure + "; X Chat is polled as without the stream, which is tried again in " +
            describeDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(retry)));
    tryAt_ = Clock::now() + retry;
    return false;
  }
  ActivityStream::Opened opened = ActivityStream::open(client_, token_);
  if (!opened.stream) {
    logLine(opened.failure + "; X Chat is polled as without the stream");
    tryAt_ = Clock::time_point::max();
    return false;
  }
  stream_ = std::move(opened.stream);
  return true;
}

XChatActivity::Woken XChatActivity::waitUntil(Clock::time_point pollDue) {
  for (;;) {
    if (!stream_) {
      if (!stopped_ && Clock::now() >= tryAt_ && bringUp()) continue;
      Clock::time_point until = stopped_ ? pollDue : std::min(pollDue, tryAt_);
      // A timed sleep: SIGINT and SIGTERM end the process meanwhile.
      std::this_thread::sleep_until(until);
      if (Clock::now() >= pollDue) return Woken::kPollDue;
      continue;
    }
    ActivityStream::Taken taken = stream_->takeUntil(message_, pollDue);
    if (taken == ActivityStream::Taken::kTimedOut) return Woken::kPollDue;
    if (taken == ActivityStream::Taken::kClosed) {
      stream_.reset();
      up_ = false;
      tryAt_ = Clock::now() + kStreamRetryAfterRefusal;
      return Woken::kCatchUp;
    }
    switch (message_.kind) {
      case ActivityMessage::Kind::kConnected:
        up_ = true;
        return message_.catchUpByPolling ? Woken::kCatchUp : Woken::kChanged;
      case ActivityMessage::Kind::kDisconnected:
        up_ = false;
        return Woken::kChanged;
      case ActivityMessage::Kind::kEnded:
        if (message_.end == ActivityStreamEnd::kNotAllowed) {
          notAllowed("GET " + redactedUrl(client_.apiV2Base + "activity/stream") + ": " +
                     message_.detail);
        } else {
          // The stream's own line said why.
          tryAt_ = Clock::now() + kStreamRetryAfterRefusal;
        }
        up_ = false;
        stream_->stop();
        stream_.reset();
        return Woken::kCatchUp;
      case ActivityMessage::Kind::kDelivery:
        if (message_.delivery && message_.delivery->kind == ActivityDelivery::Kind::kChatReceived)
          return Woken::kDelivery;
        // Other event types are none of the relay's; unreadable records
        // are left to the safety-net poll.
        break;
    }
  }
}
