#include "twitter_api/userStream.h"

#include <pthread.h>
#include <signal.h>

#include "platform/randomSource.h"
#include "twitter_api/recordFramer.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Reconnecting at once after an accepted connection is what Twitter asks for,
// but a server that accepts and drops at once must not make the task spin.
constexpr std::chrono::nanoseconds kShortestPause = 250ms;

// Starts `body` on a thread that never receives SIGINT or SIGTERM, so those
// always reach the main flow.
std::thread startWithoutTerminationSignals(std::function<void()> body) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  std::thread thread(std::move(body));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

}  // namespace

UserStream::Opened UserStream::open(const TwitterClient& client, StreamSettings settings) {
  HttpRequest request{
      "GET", client.streamBase + "user.json", {std::string("User-Agent: ") + kStreamUserAgent}, {}};
  if (auto problem = urlProblem(request.url)) {
    return {nullptr, request.method + " " + redactedUrl(request.url) + ": " + *problem};
  }
  std::unique_ptr<UserStream> stream(new UserStream(client, std::move(request), settings));
  UserStream* self = stream.get();
  stream->task_ = startWithoutTerminationSignals([self] { self->runConnectionTask(); });
  return {std::move(stream), {}};
}

UserStream::UserStream(const TwitterClient& client, HttpRequest request, StreamSettings settings)
    : client_(client), request_(std::move(request)), settings_(settings) {}

UserStream::~UserStream() { stop(); }

std::optional<StreamMessage> UserStream::take() {
  std::unique_lock hold(lock_);
  changed_.wait(hold, [this] { return slot_.has_value() || closed_; });
  if (!slot_) return std::nullopt;
  StreamMessage message = std::move(*slot_);
  slot_.reset();
  // Notified after unlocking, so the woken task does not run into the lock.
  hold.unlock();
  changed_.notify_all();
  return message;
}

void UserStream::stop() {
  {
    std::lock_guard hold(lock_);
    stopSignal_ = true;
  }
  changed_.notify_all();
  transfer_.interrupt();
  if (task_.joinable()) task_.join();
}

bool UserStream::stopping() {
  std::lock_guard hold(lock_);
  return stopSignal_;
}

bool UserStream::handOver(StreamMessage message) {
  std::unique_lock hold(lock_);
  if (stopSignal_) return false;
  slot_ = std::move(message);
  hold.unlock();
  changed_.notify_all();
  hold.lock();
  changed_.wait(hold, [this] { return !slot_.has_value() || stopSignal_; });
  if (slot_) {
    slot_.reset();
    return false;
  }
  return true;
}

bool UserStream::pause(std::chrono::nanoseconds delay) {
  std::unique_lock hold(lock_);
  return !changed_.wait_for(hold, delay, [this] { return stopSignal_; });
}

void UserStream::closeQueue() {
  {
    std::lock_guard hold(lock_);
    closed_ = true;
  }
  changed_.notify_all();
}

void UserStream::runConnectionTask() {
  Clock::time_point now = Clock::now();
  resetSchedule(settings_.normal, now);
  resetSchedule(settings_.aggressive, now);
  resetSchedule(settings_.network, now);
  // The delay before the next attempt; it keeps its value across accepted
  // connections, and nullopt means a schedule gave up.
  std::optional<std::chrono::nanoseconds> wait = 0ns;

  RecordSink handOverRecord = [this](std::string_view record) {
    return !stopping() && handOver(classifyRecord(record));
  };

  while (!stopping()) {
    RecordFramer framer;
    StreamTransfer::ChunkReader readChunk = [&](std::string_view chunk) {
      return framer.feed(chunk, handOverRecord) == FrameResult::kMore;
    };
    StreamOutcome outcome =
        streamSigned(client_, request_, transfer_, readChunk, settings_.stallLimit);

    bool accepted = false;
    switch (outcome.end) {
      case StreamEnd::kInterrupted:
        break;
      case StreamEnd::kTransportFailure:
        // The consumer ignores it, but a failed attempt is never silent.
        if (!handOver(failureMessage(outcome.failure))) break;
        wait = nextDelay(settings_.network, Clock::now(), randomUnit());
        break;
      case StreamEnd::kNotAccepted:
        if (outcome.status == 503) {
          wait = nextDelay(settings_.normal, Clock::now(), randomUnit());
        } else if (outcome.status == 420 || outcome.status == 429) {
          wait = nextDelay(settings_.aggressive, Clock::now(), randomUnit());
        } else {
          wait.reset();  // Refused credentials and the like: the stream is over.
        }
        break;
      case StreamEnd::kBodyEnded:
        framer.finish(handOverRecord);
        accepted = true;
        break;
      case StreamEnd::kReadFailed:
      case StreamEnd::kStalled:
      case StreamEnd::kStoppedByReader:
        accepted = true;
        break;
    }
    if (outcome.end == StreamEnd::kInterrupted || !wait) break;
    if (accepted) {
      now = Clock::now();
      resetSchedule(settings_.normal, now);
      resetSchedule(settings_.aggressive, now);
      resetSchedule(settings_.network, now);
    }
    if (!pause(accepted ? std::max(*wait, kShortestPause) : *wait)) break;
  }
  closeQueue();
}
