#include "twitter_api/activityReconnect.h"

#include <algorithm>

std::optional<ActivityConnectPolicy::Plan> ActivityConnectPolicy::plan(
    TimePoint now, std::chrono::nanoseconds backoff) const {
  if (open_) return std::nullopt;
  TimePoint at = now + std::max(backoff, std::chrono::nanoseconds::zero());
  // The connects still inside the window at `at`; once there are as many as
  // the budget, the next may go when enough of them have left it.
  auto inWindow = std::find_if(connects_.begin(), connects_.end(),
                               [&](TimePoint connect) { return connect + kWindow > at; });
  auto counted = std::distance(inWindow, connects_.end());
  if (counted >= kConnectsPerWindow) {
    at = *(inWindow + (counted - kConnectsPerWindow)) + kWindow;
  }
  Plan plan;
  plan.wait = at - now;
  if (lastHeard_) {
    std::chrono::nanoseconds gap = at - *lastHeard_;
    if (gap < kBackfillLimit) {
      auto minutes = std::chrono::ceil<std::chrono::minutes>(gap).count();
      plan.backfillMinutes =
          static_cast<int>(std::clamp<long long>(minutes, 1, kBackfillLimit.count()));
    } else {
      plan.catchUpByPolling = true;
    }
  }
  return plan;
}

void ActivityConnectPolicy::connecting(TimePoint now) {
  while (!connects_.empty() && connects_.front() + kWindow <= now) connects_.pop_front();
  connects_.push_back(now);
  open_ = true;
}

void ActivityConnectPolicy::heard(TimePoint now) { lastHeard_ = now; }

void ActivityConnectPolicy::ended() { open_ = false; }
