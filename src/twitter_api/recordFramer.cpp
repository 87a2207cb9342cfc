#include "twitter_api/recordFramer.h"

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr size_t kMaxRecord = RecordFramer::kMaxRecordWithCrLf - kCrLf.size();

// Whether unterminated bytes could still become a record that fits: a final
// CR may be the start of the CR LF, and a final LF is dropped when the body
// ends there.
bool couldStillFit(std::string_view head, std::string_view tail) {
  size_t size = head.size() + tail.size();
  if (size <= kMaxRecord) return true;
  char last = tail.empty() ? head.back() : tail.back();
  return size == kMaxRecord + 1 && (last == '\r' || last == '\n');
}

}  // namespace

FrameResult RecordFramer::feed(std::string_view chunk, const RecordSink& sink) {
  if (chunk.empty()) return FrameResult::kMore;

  if (!pending_.empty()) {
    size_t end;
    size_t resume;
    if (pending_.back() == '\r' && chunk.front() == '\n') {
      pending_.pop_back();
      end = 0;
      resume = 1;
    } else {
      end = chunk.find(kCrLf);
      if (end == std::string_view::npos) {
        if (!couldStillFit(pending_, chunk)) {
          pending_.clear();
          return FrameResult::kRecordTooLong;
        }
        pending_.append(chunk);
        return FrameResult::kMore;
      }
      resume = end + kCrLf.size();
    }
    if (pending_.size() + end > kMaxRecord) {
      pending_.clear();
      return FrameResult::kRecordTooLong;
    }
    pending_.append(chunk.substr(0, end));
    bool goOn = pending_.empty() || sink(pending_);
    pending_.clear();
    if (!goOn) return FrameResult::kStopped;
    chunk.remove_prefix(resume);
  }

  // Records wholly inside the chunk go to the sink as views of it.
  for (;;) {
    size_t end = chunk.find(kCrLf);
    if (end == std::string_view::npos) break;
    if (end > kMaxRecord) return FrameResult::kRecordTooLong;
    if (end > 0 && !sink(chunk.substr(0, end))) return FrameResult::kStopped;
    chunk.remove_prefix(end + kCrLf.size());
  }
  if (chunk.empty()) return FrameResult::kMore;
  if (!couldStillFit({}, chunk)) return FrameResult::kRecordTooLong;
  pending_.assign(chunk);
  return FrameResult::kMore;
}

FrameResult RecordFramer::finish(const RecordSink& sink) {
  std::string last = std::move(pending_);
  pending_.clear();
  if (!last.empty() && last.back() == '\n') last.pop_back();
  if (last.empty()) return FrameResult::kMore;
  if (last.size() > kMaxRecord) return FrameResult::kRecordTooLong;
  return sink(last) ? FrameResult::kMore : FrameResult::kStopped;
}
