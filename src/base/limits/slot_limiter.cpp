/*
 * Counts held slots under one mutex and hands each out as a move-only guard whose destructor gives
 * it back. A blocked acquire sleeps on a condition variable until a release lowers the count.
 */
#include "base/limits/slot_limiter.hpp"

#include <utility>

namespace vorn::limits {

// The source is left with a null limiter, so its destructor releases nothing and the slot is given
// back once.
SlotGuard::SlotGuard(SlotGuard&& other) noexcept : limiter_(std::exchange(other.limiter_, nullptr)) {}

SlotGuard& SlotGuard::operator=(SlotGuard&& other) noexcept {
  if (this != &other) {
    if (limiter_) limiter_->release();
    limiter_ = std::exchange(other.limiter_, nullptr);
  }
  return *this;
}

SlotGuard::~SlotGuard() {
  if (limiter_) limiter_->release();
}

std::optional<SlotGuard> SlotLimiter::try_acquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ >= max_) return std::nullopt;
  ++count_;
  return SlotGuard(this);
}

SlotGuard SlotLimiter::acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  freed_.wait(lock, [this] { return count_ < max_; });
  ++count_;
  return SlotGuard(this);
}

void SlotLimiter::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ > 0) --count_;
  freed_.notify_one();
}

std::uint32_t SlotLimiter::in_use() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

}  // namespace vorn::limits
