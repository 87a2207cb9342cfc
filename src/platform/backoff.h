// The doubling wait of a step that failed again: it starts at a first wait,
// doubles after each failure up to a ceiling, and starts again after a
// success. A plain value, not synchronised: its owner's lock or thread.
#pragma once

#include <chrono>

class Backoff {
 public:
  // The ceiling is the longer of `first` and `longest`, so that a first wait
  // longer than the ceiling is never shortened by a failure.
  Backoff(std::chrono::seconds first, std::chrono::seconds longest)
      : first_(first), ceiling_(longest > first ? longest : first), next_(first) {}

  // The wait for this failure; the one for the next failure is doubled.
  std::chrono::seconds next();
  // The wait the next failure would get, without counting one.
  std::chrono::seconds peek() const { return next_; }
  // After a success: the next failure waits the first wait again.
  void reset() { next_ = first_; }

 private:
  std::chrono::seconds first_;
  std::chrono::seconds ceiling_;
  std::chrono::seconds next_;
};
