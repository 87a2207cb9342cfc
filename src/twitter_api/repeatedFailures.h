// Collapses runs of failed user-stream attempts in the log: ten lines in full,
// then a count every ten minutes, and a line when a connection is accepted
// again. Pure (time passed in, lines returned); owned by the connection task.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class RepeatedFailures {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr std::uint64_t kWrittenInFull = 10;
  static constexpr std::chrono::minutes kSummaryEvery{10};

  // An attempt failed for `reason` (the key that makes two failures "the
  // same"), described by `line`. Returns the lines to write now, in order:
  // none while the run is collapsed and no summary is due.
  std::vector<std::string> failed(std::string_view reason, std::string line, TimePoint now);

  // A connection was accepted: the run ends. Returns the line that says so
  // when the run had been collapsed.
  std::optional<std::string> accepted();

  // The stream ends for good: the run ends. Returns the count of the
  // failures not yet written, if there are any.
  std::optional<std::string> flush();

 private:
  std::optional<std::string> endRun();

  std::string reason_;
  std::uint64_t inRow_ = 0;
  std::uint64_t unwritten_ = 0;
  TimePoint lastWritten_{};
};
