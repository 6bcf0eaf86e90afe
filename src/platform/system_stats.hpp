#pragma once
// System-wide CPU and memory figures from /proc.
#include <cstdint>
#include <optional>

namespace vorn::platform {

// Physical memory in bytes (MemTotal and MemAvailable of /proc/meminfo).
struct MemoryFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
// None when /proc/meminfo cannot be read or lacks either figure.
std::optional<MemoryFigures> read_memory_figures();

// The cumulative CPU time of all processors (the "cpu" line of /proc/stat),
// in clock ticks: all of it, and the part spent idle or waiting for I/O.
struct CpuTimes {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};
std::optional<CpuTimes> read_cpu_times();

// The system-wide CPU load in percent between two readings: the share of
// the ticks in between that were not idle; 0 when no tick passed.
float cpu_load_between(const CpuTimes& before, const CpuTimes& after);

}  // namespace vorn::platform
