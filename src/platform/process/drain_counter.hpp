#pragma once
// Process-wide count of pipe-drain threads that were given up at their
// deadline (stopped and joined, their output dropped). Only ever incremented.
#include <atomic>
#include <cstdint>

namespace vorn::platform {

inline std::atomic<std::uint64_t> ABANDONED_DRAIN_THREADS{0};

}  // namespace vorn::platform
