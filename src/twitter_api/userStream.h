// The open Twitter user stream. A connection task on its own thread sends the
// signed request, splits the body into records, classifies them and hands
// each message over to the consumer, reconnecting after the delays of its
// schedules (docs/reconnect.md). The hand-over holds no backlog: the task
// waits until the consumer takes each message. take() is for one consumer
// thread; stop() may be called from that thread, once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/handOver.h"
#include "platform/httpClient.h"
#include "twitter_api/reconnectSchedule.h"
#include "twitter_api/repeatedFailures.h"
#include "twitter_api/streamMessage.h"
#include "twitter_api/streamTask.h"
#include "twitter_api/twitterClient.h"

class UserStream {
 public:
  struct Opened {
    std::unique_ptr<UserStream> stream;  // null when the request cannot be built
    std::string failure;
  };

  // Builds the request and starts the connection task; returns before any
  // network traffic. `client` is copied.
  static Opened open(const TwitterClient& client, StreamSettings settings = {});

  ~UserStream();
  UserStream(const UserStream&) = delete;
  UserStream& operator=(const UserStream&) = delete;

  // Waits for the next message and puts it in `into`, whose earlier content
  // the connection task reuses; false once the stream has ended for good.
  bool take(StreamMessage& into);

  // Sets the stop signal, ends a blocked read or a wait at once, and waits
  // until the connection task has ended.
  void stop();

 private:
  UserStream(const TwitterClient& client, HttpRequest request, StreamSettings settings);

  void runConnectionTask();
  // After a failed attempt: logs it and returns the wait before the next
  // one, or nullopt when the stream has ended for good (logged too).
  std::optional<std::chrono::nanoseconds> retryAfter(const StreamOutcome& outcome,
                                                     RepeatedFailures& failures);
  // After an accepted connection ended: logs why and returns the wait.
  std::chrono::nanoseconds reconnectAfter(std::string_view reason, const std::string& detail,
                                          RepeatedFailures& failures);

  const TwitterClient client_;
  const HttpRequest request_;
  StreamSettings settings_;
  StreamTaskParts<StreamMessage> task_;
};

// The text of the "User-Agent" header the stream request carries.
inline constexpr const char* kStreamUserAgent = "wrenrelay/" WRENRELAY_VERSION;
