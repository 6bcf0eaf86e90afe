#pragma once
// The heartbeat of a run loop: a timer on the loop beats every
// LOOP_HEARTBEAT_PERIOD, and the longest gap between two beats tells how long
// the loop was held at most (a handler that ran long, work that should have
// gone to a worker). Where the kernel keeps scheduler figures per thread, the
// longest gap is split into the time the loop thread ran on a processor and
// the time it was ready to run but waited for one (a busy machine), so a
// reading tells a loop held by its own work from a loop the machine did not
// run. Tests and benchmarks read it; nothing acts on it.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vorn::platform {

inline constexpr std::chrono::milliseconds LOOP_HEARTBEAT_PERIOD{16};

struct LoopHeartbeatReading {
  std::uint64_t beats = 0;    // since the loop started
  double longest_gap_ms = 0;  // since the loop started or the last reset
  // Of the longest gap between two beats: time on a processor, and time
  // ready to run but waiting for one (0 when the kernel does not tell; the
  // gap still open at a reading is not split).
  double longest_gap_on_cpu_ms = 0;
  double longest_gap_runnable_ms = 0;
};

// The calling thread's scheduler figures so far (/proc/thread-self/schedstat).
struct ThreadTimes {
  std::chrono::nanoseconds on_cpu{0};
  std::chrono::nanoseconds runnable{0};
};
std::optional<ThreadTimes> read_thread_times();

class LoopHeartbeat {
 public:
  using Clock = std::chrono::steady_clock;

  // One beat of the loop's timer (loop thread), with the loop thread's
  // scheduler figures at that moment when known.
  void beat(Clock::time_point now = Clock::now(), std::optional<ThreadTimes> times = read_thread_times());

  // The figures so far; the gap still open since the last beat counts too, so
  // a loop held right now shows. `reset` starts a new longest gap from now
  // (any thread).
  LoopHeartbeatReading read(bool reset = false, Clock::time_point now = Clock::now());

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> last_;
  std::optional<ThreadTimes> last_times_;
  std::uint64_t beats_ = 0;
  Clock::duration longest_{};
  ThreadTimes longest_split_;
};

}  // namespace vorn::platform
