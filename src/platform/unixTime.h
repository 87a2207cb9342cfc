// The wall clock as Unix seconds, as OAuth time stamps and X's rate-limit
// reset times count. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>

// Seconds since 1970-01-01 00:00:00 UTC (system_clock counts from the epoch).
inline std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
