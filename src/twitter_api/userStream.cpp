#include "twitter_api/userStream.h"

#include "platform/logLine.h"
#include "platform/randomSource.h"
#include "twitter_api/recordFramer.h"
#include "twitter_api/streamTask.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

UserStream::Opened UserStream::open(const TwitterClient& client, StreamSettings settings) {
  HttpRequest request{
      "GET", client.streamBase + "user.json", {std::string("User-Agent: ") + kStreamUserAgent}, {}};
  if (auto problem = urlProblem(request.url)) {
    return {nullptr, request.method + " " + redactedUrl(request.url) + ": " + *problem};
  }
  std::unique_ptr<UserStream> stream(new UserStream(client, std::move(request), settings));
  UserStream* self = stream.get();
  stream->task_.thread = startWithoutTerminationSignals([self] { self->runConnectionTask(); });
  return {std::move(stream), {}};
}

UserStream::UserStream(const TwitterClient& client, HttpRequest request, StreamSettings settings)
    : client_(client), request_(std::move(request)), settings_(settings) {}

UserStream::~UserStream() { stop(); }

bool UserStream::take(StreamMessage& into) { return task_.queue.take(into); }

void UserStream::stop() { task_.stop(); }

std::optional<std::chrono::nanoseconds> UserStream::retryAfter(const StreamOutcome& outcome,
                                                               RepeatedFailures& failures) {
  ReconnectSchedule* schedule = &settings_.network;
  std::string reason;
  std::string description;
  if (outcome.end == StreamEnd::kTransportFailure) {
    reason = outcome.tls ? "TLS failure" : "transport failure";
    description = (outcome.tls ? "attempt failed in TLS: " : "attempt failed: ") + outcome.failure;
  } else {
    std::string status = std::to_string(outcome.status);
    if (outcome.status == 503) {
      schedule = &settings_.normal;
    } else if (outcome.status == 420 || outcome.status == 429) {
      schedule = &settings_.aggressive;
    } else {
      // Refused credentials and the like: no later attempt can do better.
      logFinalLine(failures, "User stream: refused with status " + status +
                                 "; the stream has ended for good");
      return std::nullopt;
    }
    reason = "status " + status;
    description = "attempt answered with status " + status;
  }
  Clock::time_point now = Clock::now();
  std::optional<std::chrono::nanoseconds> wait = nextDelay(*schedule, now, randomUnit());
  if (!wait) {
    logFinalLine(failures,
                 "User stream: gave up after " + describeDuration(schedule->maxElapsedTime) +
                     " of failed attempts (" + reason + "); the stream has ended for good");
    return std::nullopt;
  }
  logLines(failures.failed(
      reason, "User stream: " + description + "; next attempt in " + describeDuration(*wait), now));
  return wait;
}

std::chrono::nanoseconds UserStream::reconnectAfter(std::string_view reason,
                                                    const std::string& detail,
                                                    RepeatedFailures& failures) {
  resetSchedules(settings_, Clock::now());
  // A connection that settled has ended the run of failures already, so only
  // ends of connections that delivered nothing and dropped soon (a server
  // that accepts and drops at once) add up and are collapsed.
  logLines(failures.failed(std::string("connection ended: ").append(reason),
                           "User stream: connection ended (" + detail + "); reconnecting in " +
                               describeDuration(kShortestStreamPause),
                           Clock::now()));
  return kShortestStreamPause;
}

void UserStream::runConnectionTask() {
  resetSchedules(settings_, Clock::now());
  RepeatedFailures failures;

  RecordSink handOverRecord = [this](std::string_view record) {
    return !task_.queue.stopped() && task_.queue.giveFilled([record](StreamMessage& slot) {
      classifyRecordInto(record, slot);
    });
  };

  while (!task_.queue.stopped()) {
    RecordFramer framer;
    FrameResult framed = FrameResult::kMore;
    ConnectionSettling settling(failures);
    RecordSink deliverRecord = [&](std::string_view record) {
      settling.settle();
      return handOverRecord(record);
    };
    std::optional<Clock::time_point> bodyBegan;
    StreamTransfer::ChunkReader readChunk = [&](std::string_view chunk) {
      if (!bodyBegan) bodyBegan = Clock::now();
      framed = framer.feed(chunk, deliverRecord);
      return framed == FrameResult::kMore;
    };
    StreamOutcome outcome =
        streamSigned(client_, request_, task_.transfer, readChunk, settings_.stallLimit);
    if (outcome.end == StreamEnd::kBodyEnded) framed = framer.finish(deliverRecord);
    if (bodyBegan && Clock::now() - *bodyBegan >= kStreamSettledAfter) settling.settle();
    // Stopping is orderly and logs nothing.
    if (outcome.end == StreamEnd::kInterrupted || task_.queue.stopped()) break;

    std::optional<std::chrono::nanoseconds> wait;
    switch (outcome.end) {
      case StreamEnd::kTransportFailure:
        wait = retryAfter(outcome, failures);
        // The consumer ignores it, but a failed attempt is never silent.
        if (wait && !task_.queue.give(failureMessage(outcome.failure))) wait.reset();
        break;
      case StreamEnd::kNotAccepted:
        wait = retryAfter(outcome, failures);
        break;
      case StreamEnd::kBodyEnded:
      case StreamEnd::kStoppedByReader:
        // The reader stops only for a record over the limit (or for stop()).
        wait = framed == FrameResult::kRecordTooLong
                   ? reconnectAfter("record over the limit", recordOverLimitDetail(), failures)
                   : reconnectAfter("body ended", "body ended", failures);
        break;
      case StreamEnd::kReadFailed:
        wait = reconnectAfter("read failed", "read failed: " + outcome.failure, failures);
        break;
      case StreamEnd::kStalled:
        wait = reconnectAfter(
            "stalled", "stalled: no byte for " + describeDuration(settings_.stallLimit), failures);
        break;
      case StreamEnd::kInterrupted:
        break;
    }
    if (!wait || !task_.queue.waitUnlessStopped(*wait)) break;
  }
  task_.queue.close();
}
