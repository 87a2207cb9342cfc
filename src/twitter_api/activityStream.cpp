/*
 * Keeps one stream connected on a thread of its own and turns it into messages that a consumer
 * takes from a queue. runConnectionTask() waits as ActivityConnectPolicy plans, connects, has
 * RecordFramer cut the bytes into records and queues each one as a delivery. When an attempt is
 * not accepted, retryAfter() picks the next delay or ends the stream through endFor(). The
 * consumer's calls and the thread meet in task_, which holds the queue, the running transfer and
 * the thread.
 */
#include "twitter_api/activityStream.h"

#include "platform/logLine.h"
#include "platform/randomSource.h"
#include "twitter_api/recordFramer.h"
#include "twitter_api/streamTask.h"

using Clock = std::chrono::steady_clock;

ActivityStream::Opened ActivityStream::open(const TwitterClient& client,
                                            std::shared_ptr<AppToken> token,
                                            StreamSettings settings) {
  // Built only to check the address, so that a bad one is reported to the caller at once and no
  // thread is started.
  HttpRequest request = activityStreamRequest(client, 0);
  if (auto problem = urlProblem(request.url)) {
    return {nullptr, request.method + " " + redactedUrl(request.url) + ": " + *problem};
  }
  std::unique_ptr<ActivityStream> stream(
      new ActivityStream(appClient(client, token), token, settings));
  // The thread keeps a plain pointer. It stays valid when the unique_ptr is moved to the caller,
  // because the object itself does not move.
  ActivityStream* self = stream.get();
  stream->task_.thread = startWithoutTerminationSignals([self] { self->runConnectionTask(); });
  return {std::move(stream), {}};
}

ActivityStream::ActivityStream(const TwitterClient& client, std::shared_ptr<AppToken> token,
                               StreamSettings settings)
    : client_(client), token_(std::move(token)), settings_(settings) {}

// The connection task uses the members, so it has to be stopped before they are destroyed.
ActivityStream::~ActivityStream() { stop(); }

bool ActivityStream::take(ActivityMessage& into) { return task_.queue.take(into); }

ActivityStream::Taken ActivityStream::takeUntil(ActivityMessage& into,
                                                std::chrono::steady_clock::time_point deadline) {
  return task_.queue.takeUntil(into, deadline);
}

void ActivityStream::stop() { task_.stop(); }

// Logs the end, queues the last message and returns nullopt in place of a delay. retryAfter()
// passes that on, and the loop takes a missing delay as its signal to leave.
std::optional<std::chrono::nanoseconds> ActivityStream::endFor(ActivityStreamEnd end,
                                                               std::string detail,
                                                               RepeatedFailures& failures) {
  // The intake says what "not allowed" means for it, in one line.
  if (end != ActivityStreamEnd::kNotAllowed) {
    logFinalLine(failures, "Activity stream: " + detail + "; the stream has ended");
  }
  ActivityMessage message;
  message.kind = ActivityMessage::Kind::kEnded;
  message.end = end;
  message.detail = std::move(detail);
  task_.queue.give(std::move(message));
  return std::nullopt;
}

std::optional<std::chrono::nanoseconds> ActivityStream::retryAfter(const StreamOutcome& outcome,
                                                                   RepeatedFailures& failures,
                                                                   bool& renewedToken,
                                                                   const std::string& sentToken) {
  ReconnectSchedule* schedule = &settings_.network;
  std::string reason;
  std::string description;
  if (token_->notAllowed() || outcome.status == 403) {
    return endFor(ActivityStreamEnd::kNotAllowed,
                  "refused with status 403: this app's access level does not include it", failures);
  }
  if (outcome.end == StreamEnd::kTransportFailure) {
    reason = outcome.tls ? "TLS failure" : "transport failure";
    description = (outcome.tls ? "attempt failed in TLS: " : "attempt failed: ") + outcome.failure;
  } else {
    std::string status = std::to_string(outcome.status);
    if (outcome.status == 401) {
      // A token X no longer takes is renewed once; refused again, it is the
      // consumer key and secret that X refuses.
      if (renewedToken)
        return endFor(ActivityStreamEnd::kRefused, "refused with status 401", failures);
      // Stays true until a connection is accepted, so two 401 answers with no accepted connection
      // between them end the stream.
      renewedToken = true;
      BearerToken renewed = token_->renewedAfterRefusal(sentToken);
      // No delay and no step on a schedule: the new token is tried at once, though the policy's
      // connect budget still applies.
      if (!renewed.token.empty()) return std::chrono::nanoseconds::zero();
      // The renewal itself showed that the app lacks access, so the second call ends at the check
      // at its top.
      if (token_->notAllowed()) return retryAfter(outcome, failures, renewedToken, sentToken);
      if (renewed.refused) {
        return endFor(ActivityStreamEnd::kRefused, "refused with status 401; " + renewed.failure,
                      failures);
      }
      // No new token for now: tried again on the network schedule.
      return retryAfter({StreamEnd::kTransportFailure, 0, renewed.failure, false}, failures,
                        renewedToken, sentToken);
    }
    // The status picks the schedule: 502 follows the normal one and 429 the aggressive one, while
    // a status such as 404 ends the stream without another attempt.
    if (outcome.status == 503 || (outcome.status >= 500 && outcome.status <= 599)) {
      schedule = &settings_.normal;
    } else if (outcome.status == 420 || outcome.status == 429) {
      schedule = &settings_.aggressive;
    } else {
      return endFor(ActivityStreamEnd::kRefused, "refused with status " + status, failures);
    }
    reason = "status " + status;
    description = "attempt answered with status " + status;
  }
  Clock::time_point now = Clock::now();
  std::optional<std::chrono::nanoseconds> wait = nextDelay(*schedule, now, randomUnit());
  if (!wait) {
    return endFor(ActivityStreamEnd::kGaveUp,
                  "gave up after " + describeDuration(schedule->maxElapsedTime) +
                      " of failed attempts (" + reason + ")",
                  failures);
  }
  logLines(failures.failed(
      reason, "Activity stream: " + description + "; next attempt in " + describeDuration(*wait),
      now));
  return wait;
}

void ActivityStream::runConnectionTask() {
  resetSchedules(settings_, Clock::now());
  RepeatedFailures failures;
  std::chrono::nanoseconds backoff{};
  bool renewedToken = false;

  while (!task_.queue.stopped()) {
    // plan() is empty only while a connection is open. Each connecting() below is followed by
    // ended() before the loop comes round, so there is a value to dereference here.
    ActivityConnectPolicy::Plan plan = *policy_.plan(Clock::now(), backoff);
    if (plan.wait > std::chrono::nanoseconds::zero() && !task_.queue.waitUnlessStopped(plan.wait))
      break;
    HttpRequest request = activityStreamRequest(client_, plan.backfillMinutes);
    // The token this attempt carries, so that a 401 renews this one only.
    std::string sentToken = token_->current().token;

    RecordFramer framer;
    FrameResult framed = FrameResult::kMore;
    bool accepted = false;
    ConnectionSettling settling(failures);
    std::optional<Clock::time_point> bodyBegan;
    Clock::time_point connectedAt = Clock::now();
    // Acts at most once per attempt, either on the first chunk or, for a connection that sent
    // nothing, after it has ended.
    auto accept = [&] {
      if (accepted) return;
      accepted = true;
      // Heard from at the latest when it answered; the first byte says more.
      policy_.heard(bodyBegan.value_or(connectedAt));
      renewedToken = false;
      ActivityMessage connected;
      connected.kind = ActivityMessage::Kind::kConnected;
      connected.backfillMinutes = plan.backfillMinutes;
      connected.catchUpByPolling = plan.catchUpByPolling;
      task_.queue.give(std::move(connected));
    };
    RecordSink deliverRecord = [&](std::string_view record) {
      // A complete record settles the connection at once; otherwise it has to last for
      // kStreamSettledAfter, which is checked after the transfer.
      settling.settle();
      return !task_.queue.stopped() && task_.queue.giveFilled([record](ActivityMessage& slot) {
        slot.kind = ActivityMessage::Kind::kDelivery;
        slot.record.assign(record);
        slot.delivery = parseActivityDelivery(record);
      });
    };
    StreamTransfer::ChunkReader readChunk = [&](std::string_view chunk) {
      Clock::time_point now = Clock::now();
      if (!bodyBegan) bodyBegan = now;
      policy_.heard(now);
      // Comes before the framer is fed, so the consumer gets kConnected ahead of the first
      // delivery.
      accept();
      framed = framer.feed(chunk, deliverRecord);
      // Returning false stops the transfer; `framed` is kept outside so that the code after it can
      // tell why.
      return framed == FrameResult::kMore;
    };
    // Noted before the request goes out, so a failed attempt uses up budget too.
    policy_.connecting(connectedAt);
    StreamOutcome outcome =
        streamSigned(client_, request, task_.transfer, readChunk, settings_.stallLimit);
    policy_.ended();
    // Only after an orderly end may the framer hand over what it still holds; after a broken read
    // that could be half a record.
    if (outcome.end == StreamEnd::kBodyEnded) framed = framer.finish(deliverRecord);
    if (bodyBegan && Clock::now() - *bodyBegan >= kStreamSettledAfter) settling.settle();
    if (outcome.end == StreamEnd::kInterrupted || task_.queue.stopped()) break;

    std::optional<std::chrono::nanoseconds> wait;
    std::string ended;
    // Each case that goes on sets either `wait` or `ended`. A text in `ended` means the connection
    // had been open, and its short pause is set further down.
    switch (outcome.end) {
      case StreamEnd::kTransportFailure:
      case StreamEnd::kNotAccepted:
        wait = retryAfter(outcome, failures, renewedToken, sentToken);
        break;
      case StreamEnd::kBodyEnded:
      case StreamEnd::kStoppedByReader:
        // The reader stops only for a record over the limit (or for stop()).
        ended = framed == FrameResult::kRecordTooLong ? recordOverLimitDetail() : "body ended";
        break;
      case StreamEnd::kReadFailed:
        ended = "read failed: " + outcome.failure;
        break;
      case StreamEnd::kStalled:
        ended = "stalled: no byte for " + describeDuration(settings_.stallLimit);
        break;
      case StreamEnd::kInterrupted:
        break;
    }
    if (!ended.empty()) {
      // Accepted but silent until it ended: X took it all the same.
      if (outcome.status == 200) accept();
      // The connection had been open, so the back-off of earlier attempts no longer applies and
      // the next failure starts afresh.
      resetSchedules(settings_, Clock::now());
      // The part before the colon serves as the reason, so that changing details do not make it a
      // new one: "read failed: ..." becomes "read failed". Without a colon, as in "body ended",
      // find() gives npos and the whole text is kept.
      logLines(failures.failed("connection ended: " + ended.substr(0, ended.find(':')),
                               "Activity stream: connection ended (" + ended +
                                   "); reconnecting in " + describeDuration(kShortestStreamPause),
                               Clock::now()));
      ActivityMessage disconnected;
      disconnected.kind = ActivityMessage::Kind::kDisconnected;
      disconnected.detail = ended;
      if (!task_.queue.give(std::move(disconnected))) break;
      wait = kShortestStreamPause;
    }
    if (!wait) break;
    backoff = *wait;
  }
  // Every way out of the loop comes through here, so the queue is closed both after stop() and
  // after a final refusal.
  task_.queue.close();
}
