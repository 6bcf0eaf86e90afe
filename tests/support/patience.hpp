#pragma once
// How long a test waits for something that must happen before it gives up.
// A safety net, never the thing tested: a machine busy with other work runs
// a test many times slower than an idle one, so a test shows order, overlap
// and limits by events and counts, waits for the state it needs, and fails
// only when that state has not come after this long.
#include <chrono>
#include <functional>
#include <thread>

namespace vorn::test {

inline constexpr std::chrono::milliseconds kPatience = std::chrono::minutes(2);

// Polls `pred` until it holds (true) or `limit` has passed (false).
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vorn::test
