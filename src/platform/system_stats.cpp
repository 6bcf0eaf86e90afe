/*
 * Reads the kernel's text files afresh on each call and keeps nothing between calls, so a caller
 * that wants a load must hold two CPU readings and compare them.
 */
#include "platform/system_stats.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace vorn::platform {

std::optional<MemoryFigures> read_memory_figures() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  std::optional<std::uint64_t> total, available;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kib = 0;
    // Lines without a number in second place are skipped.
    if (!(fields >> key >> kib)) continue;
    if (key == "MemTotal:") total = kib * 1024;
    if (key == "MemAvailable:") available = kib * 1024;
  }
  if (!total || !available) return std::nullopt;
  return MemoryFigures{*total, *available};
}

std::optional<CpuTimes> read_cpu_times() {
  std::ifstream in("/proc/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  std::istringstream fields(line);
  std::string label;
  if (!(fields >> label) || label != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal; guest and guest_nice are
  // already counted in user and nice.
  std::uint64_t v[8] = {};
  int n = 0;
  while (n < 8 && (fields >> v[n])) ++n;
  // Idle is the fourth figure, so a shorter line is unusable; later figures may be absent and
  // count as zero.
  if (n < 4) return std::nullopt;
  CpuTimes t;
  for (int i = 0; i < n; ++i) t.total += v[i];
  t.idle = v[3] + (n > 4 ? v[4] : 0);
  return t;
}

float cpu_load_between(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return 0.0f;
  double total = static_cast<double>(after.total - before.total);
  // An idle count that went backwards counts as no idle time. With total 1000 to 1200 and idle 700
  // to 850, the load is (200 - 150) * 100 / 200 = 25.
  double idle = after.idle >= before.idle ? static_cast<double>(after.idle - before.idle) : 0.0;
  if (idle > total) idle = total;
  return static_cast<float>((total - idle) * 100.0 / total);
}

}  // namespace vorn::platform
