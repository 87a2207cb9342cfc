#include "platform/backoff.h"

#include <algorithm>

std::chrono::seconds Backoff::next() {
  std::chrono::seconds wait = next_;
  next_ = std::min(2 * next_, ceiling_);
  return wait;
}
