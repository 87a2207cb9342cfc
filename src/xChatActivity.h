// The x_chat intake's side of the X Activity API: the app token, the relay's
// one subscription (found and reused, else created once with the account's
// user context) and the stream, brought up, waited on beside the next poll,
// and tried again an hour after X refuses it. Main flow only: the stream's
// own task hands its messages over, and nothing here forwards. See
// docs/x-chat.md ("Two ways to hear of a message").
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "twitter_api/activityStream.h"
#include "twitter_api/appToken.h"
#include "twitter_api/twitterClient.h"

// After X refuses the subscription or the stream (the access level, or the
// credentials), or the stream's reconnects ran out, it is tried again this
// much later.
inline constexpr std::chrono::hours kStreamRetryAfterRefusal{1};

class XChatActivity {
 public:
  using Clock = std::chrono::steady_clock;

  // What the wait ended with.
  enum class Woken {
    kPollDue,   // the deadline came
    kCatchUp,   // the stream was away too long, or has ended: poll now
    kChanged,   // the stream came up or went away: up() changed
    kDelivery,  // delivery() holds a chat.received
  };

  // `client` is the account's own (its user context creates the
  // subscription); `passingRetry` is how long after a passing failure of the
  // subscription requests they are made again.
  XChatActivity(const TwitterClient& client, std::string accountId, Clock::duration passingRetry);
  ~XChatActivity();
  XChatActivity(const XChatActivity&) = delete;
  XChatActivity& operator=(const XChatActivity&) = delete;

  // Waits until `pollDue` or the stream's next delivery or catch-up, bringing
  // the stream up first when it is due; never busy. Messages that change
  // only the connection are handled here.
  Woken waitUntil(Clock::time_point pollDue);

  // The delivery waitUntil() last woke for.
  const ChatReceived& delivery() const { return message_.delivery->chat; }
  // Whether X has the stream open now: the safety-net poll is spaced out.
  bool up() const { return up_; }
  // Ends the stream for good (the intake has ended).
  void stop();

 private:
  // Finds or creates the subscription and opens the stream; false when it
  // is not up for now (logged, and the next try set).
  bool bringUp();
  void notAllowed(const std::string& failure);

  const TwitterClient client_;
  const std::string accountId_;
  const Clock::duration passingRetry_;
  std::shared_ptr<AppToken> token_;
  std::unique_ptr<ActivityStream> stream_;
  Clock::time_point tryAt_;  // when the stream is brought up again, while there is none
  bool up_ = false;
  bool stopped_ = false;
  ActivityMessage message_;
};
