#include "platform/loop_heartbeat.hpp"

#include <algorithm>

namespace vorn::platform {

void LoopHeartbeat::beat(Clock::time_point now) {
  std::lock_guard<std::mutex> l(mutex_);
  if (last_) longest_ = std::max(longest_, now - *last_);
  last_ = now;
  ++beats_;
}

LoopHeartbeatReading LoopHeartbeat::read(bool reset, Clock::time_point now) {
  std::lock_guard<std::mutex> l(mutex_);
  Clock::duration longest = longest_;
  if (last_ && now > *last_) longest = std::max(longest, now - *last_);
  LoopHeartbeatReading r;
  r.beats = beats_;
  r.longest_gap_ms = std::chrono::duration<double, std::milli>(longest).count();
  if (reset) {
    longest_ = {};
    // The gap open now is measured from the reset on.
    if (last_) last_ = std::max(*last_, now);
  }
  return r;
}

}  // namespace vorn::platform
