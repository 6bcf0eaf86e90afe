/*
 * Measures how long a loop goes between beats, and how much of the longest gap its thread spent
 * running or waiting for a processor. Each beat closes the gap opened by the one before; a reading
 * reports the longest closed gap, or the open one if that is longer. One mutex guards the state,
 * so beats and readings may come from different threads.
 */
#include "platform/loop_heartbeat.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace vorn::platform {

namespace {

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

std::optional<ThreadTimes> read_thread_times() {
  int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  unsigned long long cpu = 0, wait = 0;
  if (std::sscanf(buf, "%llu %llu", &cpu, &wait) != 2) return std::nullopt;
  return ThreadTimes{std::chrono::nanoseconds(cpu), std::chrono::nanoseconds(wait)};
}

void LoopHeartbeat::beat(Clock::time_point now, std::optional<ThreadTimes> times) {
  std::lock_guard<std::mutex> l(mutex_);
  if (last_ && now - *last_ > longest_) {
    longest_ = now - *last_;
    // Cleared first, so that a new longest gap without figures at both ends does not keep the
    // split of an older one.
    longest_split_ = {};
    if (times && last_times_) {
      longest_split_.on_cpu = times->on_cpu - last_times_->on_cpu;
      longest_split_.runnable = times->runnable - last_times_->runnable;
    }
  }
  last_ = now;
  last_times_ = times;
  ++beats_;
}

LoopHeartbeatReading LoopHeartbeat::read(bool reset, Clock::time_point now) {
  std::lock_guard<std::mutex> l(mutex_);
  LoopHeartbeatReading r;
  r.beats = beats_;
  r.longest_gap_ms = ms(longest_);
  r.longest_gap_on_cpu_ms = ms(longest_split_.on_cpu);
  r.longest_gap_runnable_ms = ms(longest_split_.runnable);
  // With a longest closed gap of 40 ms and a last beat 100 ms ago, the reading gives 100 ms with a
  // zero split, while longest_ stays at 40 ms.
  if (last_ && now - *last_ > longest_) {
    r.longest_gap_ms = ms(now - *last_);
    r.longest_gap_on_cpu_ms = 0;
    r.longest_gap_runnable_ms = 0;
  }
  if (reset) {
    longest_ = {};
    longest_split_ = {};
    // The gap open now is measured from the reset on (its split from the
    // last beat's figures, which is the best known).
    if (last_) last_ = std::max(*last_, now);
  }
  return r;
}

}  // namespace vorn::platform
