// A hand-over of one value at a time from a giver thread to a taker thread,
// with no backlog: give() returns only once the value has been taken. One
// giver and one taker; close() is the giver's, stop() the taker's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/wakeWord.h"

template <typename T>
class HandOver {
 public:
  // Waits until the taker has `value`; false when stopped first (the value is
  // then dropped).
  bool give(T value);

  // Waits for the next value; nullopt once closed and empty.
  std::optional<T> take();

  // No value follows: a waiting take() and every later one return nullopt.
  void close();

  // Ends a waiting give() and waitUnlessStopped(), and every later one. Called
  // from the taker's thread, so no take() runs meanwhile.
  void stop();
  bool stopped() const { return (state_.load(std::memory_order_acquire) & kStopping) != 0; }

  // Waits for `delay` or stop(); false when stopped.
  bool waitUnlessStopped(std::chrono::nanoseconds delay);

 private:
  // The bits of `state_`. A side sets its "asleep" bit before it sleeps on
  // the word, and the other side wakes it only when the bit is set, so a
  // hand-over to a busy side makes no system call.
  static constexpr uint32_t kFull = 1;
  static constexpr uint32_t kClosed = 2;
  static constexpr uint32_t kStopping = 4;
  static constexpr uint32_t kTakerAsleep = 8;
  static constexpr uint32_t kGiverAsleep = 16;

  // One sleep while the state stays `seen`, announced by `asleep`; returns
  // the state after it.
  uint32_t sleepOnce(uint32_t seen, uint32_t asleep);

  // The giver writes the slot only while it is empty, the taker reads it only
  // while it is full: no lock.
  std::atomic<uint32_t> state_{0};
  std::optional<T> slot_;
};

template <typename T>
uint32_t HandOver<T>::sleepOnce(uint32_t seen, uint32_t asleep) {
  if ((seen & asleep) == 0) {
    if (!state_.compare_exchange_strong(seen, seen | asleep, std::memory_order_acq_rel)) {
      return seen;
    }
    seen |= asleep;
  }
  sleepWhileEquals(state_, seen);
  return state_.load(std::memory_order_acquire);
}

template <typename T>
bool HandOver<T>::give(T value) {
  if (stopped()) return false;
  slot_ = std::move(value);
  uint32_t seen = state_.load(std::memory_order_relaxed);
  while (!state_.compare_exchange_weak(seen, (seen | kFull) & ~kTakerAsleep,
                                       std::memory_order_acq_rel)) {
  }
  if (seen & kTakerAsleep) wakeSleepers(state_);
  seen = (seen | kFull) & ~kTakerAsleep;
  while ((seen & kFull) && (seen & kStopping) == 0) seen = sleepOnce(seen, kGiverAsleep);
  if ((seen & kFull) == 0) return true;
  // Stopped before it was taken; stop() comes from the taker's thread, so no
  // take() runs now.
  slot_.reset();
  state_.fetch_and(~kFull, std::memory_order_acq_rel);
  return false;
}

template <typename T>
std::optional<T> HandOver<T>::take() {
  uint32_t seen = state_.load(std::memory_order_acquire);
  while ((seen & kFull) == 0) {
    if (seen & kClosed) return std::nullopt;
    seen = sleepOnce(seen, kTakerAsleep);
  }
  T value = std::move(*slot_);
  slot_.reset();
  uint32_t before =
      state_.fetch_and(~(kFull | kTakerAsleep | kGiverAsleep), std::memory_order_acq_rel);
  if (before & kGiverAsleep) wakeSleepers(state_);
  return value;
}

template <typename T>
void HandOver<T>::close() {
  state_.fetch_or(kClosed, std::memory_order_acq_rel);
  wakeSleepers(state_);
}

template <typename T>
void HandOver<T>::stop() {
  state_.fetch_or(kStopping, std::memory_order_acq_rel);
  wakeSleepers(state_);
}

template <typename T>
bool HandOver<T>::waitUnlessStopped(std::chrono::nanoseconds delay) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + delay;
  uint32_t seen = state_.load(std::memory_order_acquire);
  while ((seen & kStopping) == 0) {
    Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    sleepWhileEquals(state_, seen, left);
    seen = state_.load(std::memory_order_acquire);
  }
  return false;
}
