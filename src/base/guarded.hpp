#pragma once
// Guarded<T>: a value behind a mutex. A holder that leaves its lock by an
// exception poisons it; every later lock reports POISONED_LOCK_TEXT instead
// of handing out data that may be half-updated.
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "base/result.hpp"

namespace vorn {

inline constexpr const char* POISONED_LOCK_TEXT = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          uncaught_(other.uncaught_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ && std::uncaught_exceptions() > uncaught_) {
        owner_->poisoned_.store(true);
      }
    }
    T* operator->() const { return &owner_->value_; }
    T& operator*() const { return owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), uncaught_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Guarded(T value) : value_(std::move(value)) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Takes the lock, or reports the poisoned-lock text.
  Result<Lock> lock() {
    Lock l(this);
    if (poisoned_.load()) return err(POISONED_LOCK_TEXT);
    return Result<Lock>(std::move(l));
  }

  // Takes the lock whatever an earlier holder left behind, for readers that
  // accept the last value stored; the poisoned mark stays.
  Lock lock_ignoring_poison() { return Lock(this); }

  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace vorn
