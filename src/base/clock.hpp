#pragma once
// Injectable time, so that delays (deferrals, watchdogs, retries, deadlines)
// can be tested in milliseconds. Code that waits takes a `const Clock&` and
// uses Clock::real() by default.
#include <chrono>
#include <cstdint>
#include <functional>

namespace vorn {

struct Clock {
  std::function<std::int64_t()> now_ms;                    // milliseconds since the Unix epoch
  std::function<void(std::chrono::milliseconds)> sleep;    // blocks the caller for that long

  static const Clock& real();
};

}  // namespace vorn
