// The open X Activity API stream (GET 2/activity/stream with the app token).
// A connection task on its own thread reads it with the user stream's
// machinery (StreamTransfer, RecordFramer, the reconnect schedules, the
// collapsed failure lines), paces its connects and backfill by
// ActivityConnectPolicy, and hands each delivery and each change of the
// connection to the consumer, one at a time with no backlog. take() and
// takeUntil() are for one consumer thread; stop() may be called from that thread, once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/handOver.h"
#include "platform/httpClient.h"
#include "twitter_api/activityApi.h"
#include "twitter_api/activityReconnect.h"
#include "twitter_api/appToken.h"
#include "twitter_api/reconnectSchedule.h"
#include "twitter_api/repeatedFailures.h"
#include "twitter_api/streamTask.h"
#include "twitter_api/twitterClient.h"

enum class ActivityStreamEnd {
  kNotAllowed,  // 403 and the like: this app's access level has no such stream
  kRefused,     // the app token refused twice running, or another final status
  kGaveUp,      // the reconnect schedule ran out
};

struct ActivityMessage {
  enum class Kind {
    kConnected,     // X accepted a connection
    kDelivery,      // a record: `delivery`, read from `record`
    kDisconnected,  // an accepted connection ended; the task reconnects
    kEnded,         // the stream has ended for good; nothing follows
  };
  Kind kind = Kind::kDelivery;
  // kConnected: the backfill asked for, and whether the gap before it was
  // too long for one (the intake polls to catch up).
  int backfillMinutes = 0;
  bool catchUpByPolling = false;
  // kDelivery: `delivery` is nullopt for a record that is not a JSON object.
  std::optional<ActivityDelivery> delivery;
  std::string record;
  // kEnded
  ActivityStreamEnd end = ActivityStreamEnd::kGaveUp;
  std::string detail;  // kDisconnected and kEnded: why, for a log line
};

class ActivityStream {
 public:
  struct Opened {
    std::unique_ptr<ActivityStream> stream;  // null when the request cannot be built
    std::string failure;
  };

  // Starts the connection task; returns before any network traffic. The
  // stream carries `token` (renewed once after a 401); `client` is copied.
  static Opened open(const TwitterClient& client, std::shared_ptr<AppToken> token,
                     StreamSettings settings = {});

  ~ActivityStream();
  ActivityStream(const ActivityStream&) = delete;
  ActivityStream& operator=(const ActivityStream&) = delete;

  // Waits for the next message and puts it in `into`, whose earlier content
  // the connection task reuses; false once the stream has ended for good
  // (after its kEnded message) or stop() was called.
  bool take(ActivityMessage& into);
  // As take(), waiting no later than `deadline` (kTimedOut when nothing came
  // by then), for a consumer whose own work is timed.
  using Taken = HandOver<ActivityMessage>::Taken;
  Taken takeUntil(ActivityMessage& into, std::chrono::steady_clock::time_point deadline);

  // Sets the stop signal, ends a blocked read or a wait at once, and waits
  // until the connection task has ended.
  void stop();

 private:
  ActivityStream(const TwitterClient& client, std::shared_ptr<AppToken> token,
                 StreamSettings settings);

  void runConnectionTask();
  // After a failed attempt: the back-off before the next one, or nullopt
  // when the stream has ended for good (the kEnded message handed over).
  std::optional<std::chrono::nanoseconds> retryAfter(const StreamOutcome& outcome,
                                                     RepeatedFailures& failures, bool& renewedToken,
                                                     const std::string& sentToken);
  std::optional<std::chrono::nanoseconds> endFor(ActivityStreamEnd end, std::string detail,
                                                 RepeatedFailures& failures);

  const TwitterClient client_;  // carries the app token
  const std::shared_ptr<AppToken> token_;
  StreamSettings settings_;
  ActivityConnectPolicy policy_;
  StreamTaskParts<ActivityMessage> task_;
};
