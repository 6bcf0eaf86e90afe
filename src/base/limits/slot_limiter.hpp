#pragma once
// Counting limiters: how many runs of one kind (missions, web requests, note
// stores) go on at once. Each subject owns its limiters, one per application.
// A slot is held by a SlotGuard and given back when the guard is destroyed,
// on whatever thread that happens (a mission's slot is taken by the command
// and given back by the mission's thread); the limiter must outlive its
// guards.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vorn::limits {

class SlotLimiter;

class SlotGuard {
 public:
  SlotGuard(SlotGuard&& other) noexcept;
  SlotGuard& operator=(SlotGuard&& other) noexcept;
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard();

 private:
  friend class SlotLimiter;
  explicit SlotGuard(SlotLimiter* limiter) : limiter_(limiter) {}
  SlotLimiter* limiter_;
};

class SlotLimiter {
 public:
  explicit SlotLimiter(std::uint32_t max) : max_(max) {}
  SlotLimiter(const SlotLimiter&) = delete;
  SlotLimiter& operator=(const SlotLimiter&) = delete;

  // A slot, or none at once when every slot is held.
  std::optional<SlotGuard> try_acquire();
  // A slot, after waiting as long as it takes (worker threads only).
  SlotGuard acquire();
  // Gives one slot back (never below 0) and wakes one waiter. Guards call
  // it when they are destroyed.
  void release();

  std::uint32_t max() const { return max_; }
  std::uint32_t in_use() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint32_t count_ = 0;
  const std::uint32_t max_;
};

}  // namespace vorn::limits
