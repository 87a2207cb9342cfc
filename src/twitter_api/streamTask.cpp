#include "twitter_api/streamTask.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "platform/logLine.h"
#include "twitter_api/recordFramer.h"

std::string describeDuration(std::chrono::nanoseconds duration) {
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (ms >= 60000 && ms % 60000 == 0) return std::to_string(ms / 60000) + " min";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld s", ms / 1000, ms % 1000);
  return text;
}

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

void logLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) logLine(line);
}

void logFinalLine(RepeatedFailures& failures, const std::string& line) {
  if (std::optional<std::string> unwritten = failures.flush()) logLine(*unwritten);
  logLine(line);
}

void resetSchedules(StreamSettings& settings, std::chrono::steady_clock::time_point now) {
  resetSchedule(settings.normal, now);
  resetSchedule(settings.aggressive, now);
  resetSchedule(settings.network, now);
}

std::string recordOverLimitDetail() {
  return "a record over the " + std::to_string(RecordFramer::kMaxRecordWithCrLf) +
         "-byte limit was dropped";
}

void ConnectionSettling::settle() {
  if (settled_) return;
  settled_ = true;
  if (std::optional<std::string> line = failures_.accepted()) logLine(*line);
}
