#include "twitter_api/repeatedFailures.h"

namespace {

std::string unwrittenLine(std::uint64_t count, std::string_view reason) {
  std::string line = "User stream: " + std::to_string(count) +
                     (count == 1 ? " more attempt" : " more attempts") +
                     " failed since the previous line (";
  line.append(reason).append(")");
  return line;
}

}  // namespace

std::vector<std::string> RepeatedFailures::failed(std::string_view reason, std::string line,
                                                  TimePoint now) {
  std::vector<std::string> lines;
  if (inRow_ > 0 && reason != reason_) {
    if (std::optional<std::string> unwritten = endRun()) lines.push_back(std::move(*unwritten));
  }
  if (inRow_ == 0) reason_ = reason;
  ++inRow_;
  if (inRow_ <= kWrittenInFull) {
    lines.push_back(std::move(line));
    lastWritten_ = now;
    return lines;
  }
  ++unwritten_;
  if (now - lastWritten_ >= kSummaryEvery) {
    lines.push_back(unwrittenLine(unwritten_, reason_));
    unwritten_ = 0;
    lastWritten_ = now;
  }
  return lines;
}

std::optional<std::string> RepeatedFailures::accepted() {
  std::uint64_t failures = inRow_;
  endRun();
  if (failures <= kWrittenInFull) return std::nullopt;
  return "User stream: connection accepted again after " + std::to_string(failures) +
         " failed attempts";
}

std::optional<std::string> RepeatedFailures::flush() { return endRun(); }

std::optional<std::string> RepeatedFailures::endRun() {
  std::optional<std::string> line;
  if (unwritten_ > 0) line = unwrittenLine(unwritten_, reason_);
  reason_.clear();
  inRow_ = 0;
  unwritten_ = 0;
  return line;
}
