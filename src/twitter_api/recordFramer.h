// Splits a user-stream body into records: the bytes up to each CR LF, a lone
// LF kept inside its record, keep-alive line breaks skipped, and whatever is
// left when the body ends as a last record (without one trailing LF). A record
// that with its CR LF would not fit in kMaxRecordWithCrLf bytes ends the
// reading. One framer per connection; not shared between threads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// Called for each non-empty record; returns false to stop reading.
using RecordSink = std::function<bool(std::string_view record)>;

enum class FrameResult {
  kMore,           // every byte taken; feed the next chunk
  kRecordTooLong,  // reading must end: a record passed the limit
  kStopped,        // the sink asked to stop
};

class RecordFramer {
 public:
  // A direct message at Twitter's length limit of emoji, escaped as JSON, is
  // about 120 KB; the bound stays because a record is held whole in memory.
  static constexpr size_t kMaxRecordWithCrLf = 1024 * 1024;

  // Takes the next chunk of the body and hands over each record it completes.
  FrameResult feed(std::string_view chunk, const RecordSink& sink);

  // The body ended cleanly: hands over the remaining bytes, if any.
  FrameResult finish(const RecordSink& sink);

 private:
  std::string pending_;
};
