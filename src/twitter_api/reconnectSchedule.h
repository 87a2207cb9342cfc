// The delays between user-stream connection attempts: randomised exponential
// growth (after 503, and after 420 and 429) or linear growth (after network
// errors), each giving up when asked for a delay more than its maximum
// elapsed time after its last reset (the network one never does). Owned by
// the stream's connection task.
// See docs/reconnect.md.
#pragma once

#include <chrono>
#include <optional>

struct ReconnectSchedule {
  std::chrono::nanoseconds initialInterval;
  double randomisationFactor;
  double multiplier;                   // used when `increment` is zero
  std::chrono::nanoseconds increment;  // linear growth when not zero
  std::chrono::nanoseconds maxInterval;
  std::chrono::nanoseconds maxElapsedTime;
  std::chrono::nanoseconds currentInterval{};
  std::chrono::steady_clock::time_point startTime{};
};

// After 503: 5 s doubling up to 320 s, randomised by half, 15 minutes in all.
ReconnectSchedule normalSchedule();
// After 420 and 429: 60 s doubling up to 960 s, randomised by half, 15 minutes.
ReconnectSchedule aggressiveSchedule();
// After a transport failure: 250 ms more each time up to 16 s, for ever.
ReconnectSchedule networkSchedule();

void resetSchedule(ReconnectSchedule& schedule, std::chrono::steady_clock::time_point now);

// The next delay for a uniform `r` in [0, 1), growing the current interval;
// nullopt ("stop") when more than the maximum elapsed time has passed.
std::optional<std::chrono::nanoseconds> nextDelay(ReconnectSchedule& schedule,
                                                  std::chrono::steady_clock::time_point now,
                                                  double r);
