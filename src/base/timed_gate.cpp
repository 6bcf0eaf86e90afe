/*
 * Waiters sleep on `freed_` until `held_` is false. The mutex guards only that flag and is not
 * kept locked while the gate is held.
 */
#include "base/timed_gate.hpp"

namespace vorn {

bool TimedGate::try_acquire_until(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!freed_.wait_until(lock, deadline, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

bool TimedGate::try_acquire_for(Clock::duration limit) {
  const Clock::time_point now = Clock::now();
  // Compared by subtraction, because now + limit could overflow.
  if (limit > Clock::time_point::max() - now) return try_acquire_until(Clock::time_point::max());
  return try_acquire_until(now + limit);
}

void TimedGate::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
  }
  // Notified after unlocking, so the woken waiter does not block on the mutex.
  freed_.notify_one();
}

}  // namespace vorn
