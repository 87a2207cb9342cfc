// A hand-over of one value at a time from a giver thread to a taker thread,
// with no backlog: give() returns only once the value has been taken. The
// taker swaps its last value in for the new one, so the giver can reuse its
// buffers. One giver and one taker; close() is the giver's, stop() the taker's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include "platform/wakeWord.h"

template <typename T>
class HandOver {
 public:
  // Waits until the taker has the value `fill` writes over the slot's
  // content (the taker's value before last, whose buffers `fill` may reuse);
  // false when stopped first (the value is then dropped).
  template <typename Fill>
  bool giveFilled(Fill fill);

  bool give(T value) {
    return giveFilled([&value](T& slot) { slot = std::move(value); });
  }

  // Waits for the next value and swaps it with `into`; false once closed and
  // empty.
  bool take(T& into);

  enum class Taken { kValue, kTimedOut, kClosed };
  // As take(), waiting no later than `deadline`, so that a taker with timed
  // work of its own waits for both at once.
  Taken takeUntil(T& into, std::chrono::steady_clock::time_point deadline);

  // No value follows: a waiting take() and every later one return false.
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

  // The giver writes the slot only while it is empty, the taker swaps with it
  // only while it is full: no lock.
  std::atomic<uint32_t> state_{0};
  T slot_{};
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
template <typename Fill>
bool HandOver<T>::giveFilled(Fill fill) {
  if (stopped()) return false;
  fill(slot_);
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
  state_.fetch_and(~kFull, std::memory_order_acq_rel);
  return false;
}

template <typename T>
bool HandOver<T>::take(T& into) {
  uint32_t seen = state_.load(std::memory_order_acquire);
  while ((seen & kFull) == 0) {
    if (seen & kClosed) return false;
    seen = sleepOnce(seen, kTakerAsleep);
  }
  using std::swap;
  swap(into, slot_);
  uint32_t before =
      state_.fetch_and(~(kFull | kTakerAsleep | kGiverAsleep), std::memory_order_acq_rel);
  if (before & kGiverAsleep) wakeSleepers(state_);
  return true;
}

template <typename T>
typename HandOver<T>::Taken HandOver<T>::takeUntil(T& into,
                                                   std::chrono::steady_clock::time_point deadline) {
  uint32_t seen = state_.load(std::memory_order_acquire);
  while ((seen & kFull) == 0) {
    if (seen & kClosed) return Taken::kClosed;
    std::chrono::steady_clock::duration left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return Taken::kTimedOut;
    if ((seen & kTakerAsleep) == 0) {
      if (!state_.compare_exchange_strong(seen, seen | kTakerAsleep, std::memory_order_acq_rel)) {
        continue;
      }
      seen |= kTakerAsleep;
    }
    sleepWhileEquals(state_, seen, left);
    seen = state_.load(std::memory_order_acquire);
  }
  return take(into) ? Taken::kValue : Taken::kClosed;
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
