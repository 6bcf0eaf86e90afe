#pragma once
// The heartbeat of a run loop: a timer on the loop beats every
// LOOP_HEARTBEAT_PERIOD, and the longest gap between two beats tells how long
// the loop was held at most (a handler that ran long, work that should have
// gone to a worker). Tests and benchmarks read it; nothing acts on it.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vorn::platform {

inline constexpr std::chrono::milliseconds LOOP_HEARTBEAT_PERIOD{16};

struct LoopHeartbeatReading {
  std::uint64_t beats = 0;         // since the loop started
  double longest_gap_ms = 0;       // since the loop started or the last reset
};

class LoopHeartbeat {
 public:
  using Clock = std::chrono::steady_clock;

  // One beat of the loop's timer (loop thread).
  void beat(Clock::time_point now = Clock::now());

  // The figures so far; the gap still open since the last beat counts too, so
  // a loop held right now shows. `reset` starts a new longest gap from now
  // (any thread).
  LoopHeartbeatReading read(bool reset = false, Clock::time_point now = Clock::now());

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> last_;
  std::uint64_t beats_ = 0;
  Clock::duration longest_{};
};

}  // namespace vorn::platform
