// When the X Activity API stream may connect again, and with how much
// backfill: at most 450 connects in any 15 minutes and never a second
// connection while one is open (X allows the app two; the relay keeps one);
// after a gap shorter than 5 minutes the next connect asks X for the missed
// minutes (rounded up), after a longer one the intake must catch up by
// polling. The back-off between failed attempts comes from the user stream's
// schedules (reconnectSchedule.h), which follow what X documents for its
// streams. Pure (time passed in); owned by the stream's connection task.
// See docs/x-chat.md.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

class ActivityConnectPolicy {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr int kConnectsPerWindow = 450;
  static constexpr std::chrono::minutes kWindow{15};
  // X backfills at most this much of a disconnect.
  static constexpr std::chrono::minutes kBackfillLimit{5};

  struct Plan {
    std::chrono::nanoseconds wait{};  // before connecting
    int backfillMinutes = 0;          // 0: ask for none
    bool catchUpByPolling = false;    // the gap is too long for a backfill
  };

  // The next connect, no sooner than `backoff` after `now`: when it may go
  // and what it asks for. nullopt while a connection is open.
  std::optional<Plan> plan(TimePoint now, std::chrono::nanoseconds backoff = {}) const;

  // An attempt starts: it counts against the budget, and is the one open
  // connection until ended().
  void connecting(TimePoint now);
  // X accepted it, or sent a byte on it: nothing was missed up to `now`.
  void heard(TimePoint now);
  // The attempt or the connection is over.
  void ended();

 private:
  std::deque<TimePoint> connects_;  // within the last window, oldest first
  std::optional<TimePoint> lastHeard_;
  bool open_ = false;
};
