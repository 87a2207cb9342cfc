#include "twitter_api/reconnectSchedule.h"

#include <algorithm>
#include <cmath>

using namespace std::chrono_literals;

namespace {

ReconnectSchedule exponentialSchedule(std::chrono::nanoseconds initial,
                                      std::chrono::nanoseconds max) {
  return {initial, 0.5, 2.0, 0ns, max, 15min, initial, {}};
}

std::chrono::nanoseconds grown(const ReconnectSchedule& schedule) {
  std::chrono::nanoseconds current = schedule.currentInterval;
  if (schedule.increment != 0ns)
    return std::min(current + schedule.increment, schedule.maxInterval);
  // Compared before multiplying, so a long maximum cannot overflow the product.
  if (static_cast<double>(current.count()) >=
      static_cast<double>(schedule.maxInterval.count()) / schedule.multiplier) {
    return schedule.maxInterval;
  }
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(
      static_cast<double>(current.count()) * schedule.multiplier));
}

}  // namespace

ReconnectSchedule normalSchedule() { return exponentialSchedule(5s, 320s); }

ReconnectSchedule aggressiveSchedule() { return exponentialSchedule(60s, 960s); }

// The network coming back is the only way out of a network outage, so this
// schedule never gives up: ending the stream would only leave the relay idle.
ReconnectSchedule networkSchedule() {
  return {250ms, 0.0, 1.0, 250ms, 16s, std::chrono::nanoseconds::max(), 250ms, {}};
}

void resetSchedule(ReconnectSchedule& schedule, std::chrono::steady_clock::time_point now) {
  schedule.currentInterval = schedule.initialInterval;
  schedule.startTime = now;
}

std::optional<std::chrono::nanoseconds> nextDelay(ReconnectSchedule& schedule,
                                                  std::chrono::steady_clock::time_point now,
                                                  double r) {
  if (now - schedule.startTime > schedule.maxElapsedTime) return std::nullopt;
  double current = static_cast<double>(schedule.currentInterval.count());
  double low = current - schedule.randomisationFactor * current;
  double high = current + schedule.randomisationFactor * current;
  // The extra nanosecond lets `high` itself be drawn; the rounding of large
  // intervals must not carry the delay past it.
  double delay = std::min(std::floor(low + r * (high - low + 1.0)), std::floor(high));
  schedule.currentInterval = grown(schedule);
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(delay));
}
