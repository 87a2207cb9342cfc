// What the connection tasks of the user stream and of the X Activity API
// stream share: their settings and schedules, the parts an owner keeps of
// its task (transfer, hand-over, thread), the thread started without the
// termination signals, the pause after an accepted connection ends, the
// durations their log lines name and the writing of those lines. Pure but
// for the thread; safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/handOver.h"
#include "platform/httpClient.h"
#include "twitter_api/reconnectSchedule.h"
#include "twitter_api/repeatedFailures.h"

struct StreamSettings {
  // An accepted connection silent this long (X sends a keep-alive line
  // break every 20 to 30 s) is given up and a new one made.
  std::chrono::milliseconds stallLimit = std::chrono::seconds(90);
  ReconnectSchedule normal = normalSchedule();
  ReconnectSchedule aggressive = aggressiveSchedule();
  ReconnectSchedule network = networkSchedule();
};

// Starts every schedule of `settings` afresh at `now`.
void resetSchedules(StreamSettings& settings, std::chrono::steady_clock::time_point now);

// What a stream's owner keeps of its connection task: the transfer the task
// reads with, the hand-over its messages and the stop signal travel by, and
// its thread. stop() is for the owner's one consumer thread, once.
template <typename Message>
struct StreamTaskParts {
  StreamTransfer transfer;
  HandOver<Message> queue;
  std::thread thread;

  // Sets the stop signal, ends a blocked read or a wait at once, and waits
  // until the task has ended.
  void stop() {
    queue.stop();
    transfer.interrupt();
    if (thread.joinable()) thread.join();
  }
};

// Reconnecting at once after an accepted connection is what X asks for, but
// a server that accepts and drops at once must not make the task spin.
inline constexpr std::chrono::nanoseconds kShortestStreamPause = std::chrono::milliseconds(250);

// An accepted connection open this long without a record (X sends a
// keep-alive line break every 20 to 30 s) is a working one all the same.
inline constexpr std::chrono::nanoseconds kStreamSettledAfter = std::chrono::seconds(60);

// "0.250 s", "16 s", "15 min": the largest whole unit, else milliseconds.
std::string describeDuration(std::chrono::nanoseconds duration);

// A connection ends its stream's run of failures once it delivers a record
// or stays open a while: a server that accepts, sends a byte or a
// keep-alive and drops at once is collapsed like any other failure. One per
// connection; settle() logs the line that says the stream is back, once.
class ConnectionSettling {
 public:
  explicit ConnectionSettling(RepeatedFailures& failures) : failures_(failures) {}
  void settle();

 private:
  RepeatedFailures& failures_;
  bool settled_ = false;
};

// Why a connection ended that sent a record longer than the framer takes.
std::string recordOverLimitDetail();

// Starts `body` on a thread that never receives SIGINT or SIGTERM, so those
// always reach the main flow.
std::thread startWithoutTerminationSignals(std::function<void()> body);

void logLines(const std::vector<std::string>& lines);

// A stream's last line, after the count of any failures not yet written.
void logFinalLine(RepeatedFailures& failures, const std::string& line);
