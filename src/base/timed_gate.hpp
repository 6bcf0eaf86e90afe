#pragma once
// TimedGate: a lock that a caller waits for only until a deadline, for
// writers that take turns on one stream and give up when an earlier one does
// not finish in time.
//
// It is made of a plain mutex, a condition variable and a "held" flag rather
// than std::timed_mutex: glibc implements the timed lock of the latter with
// pthread_mutex_clocklock, which ThreadSanitizer does not follow, so it saw
// every release of such a lock as the unlock of a mutex never locked, and
// none of the hand-overs between the writers. Waiting on a condition
// variable it does follow.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vorn {

class TimedGate {
 public:
  using Clock = std::chrono::steady_clock;

  TimedGate() = default;
  TimedGate(const TimedGate&) = delete;
  TimedGate& operator=(const TimedGate&) = delete;

  // Takes the gate, waiting until `deadline` at most: true once taken, false
  // when it was still held then. A free gate is taken at once, also after
  // the deadline.
  bool try_acquire_until(Clock::time_point deadline);
  // The same, waiting `limit` at most (a limit beyond the clock's range
  // waits without end).
  bool try_acquire_for(Clock::duration limit);
  // Gives the gate back; one waiter, if any, takes it next. Only the holder
  // calls it.
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool held_ = false;
};

// Takes a gate for the lifetime of the object, waiting until a deadline at
// most; test it with `held()` (or as a bool). Releases the gate when it goes,
// and only if it took it.
class TimedGateHold {
 public:
  TimedGateHold(TimedGate& gate, TimedGate::Clock::time_point deadline)
      : gate_(gate), held_(gate.try_acquire_until(deadline)) {}
  TimedGateHold(const TimedGateHold&) = delete;
  TimedGateHold& operator=(const TimedGateHold&) = delete;
  ~TimedGateHold() {
    if (held_) gate_.release();
  }

  bool held() const { return held_; }
  explicit operator bool() const { return held_; }

 private:
  TimedGate& gate_;
  bool held_;
};

}  // namespace vorn
