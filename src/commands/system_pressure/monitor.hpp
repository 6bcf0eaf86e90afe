#pragma once
// The system pressure monitor: every 5 s (the first sample 5 s after the
// start) it reads the system-wide CPU load since the previous reading and
// the physical memory, classifies both into Normal, Elevated or High with
// thresholds that depend on the level in force (hysteresis), takes a new
// level only when two consecutive samples propose it, and stores every
// sample in SystemPressureState. A change of level is logged under
// "app_lib::commands::system_pressure" and sent as "system://pressure" with
// the sample. It runs on the runtime's timers until the process ends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "ipc/app_handle.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::system_pressure {

inline constexpr std::chrono::milliseconds SAMPLE_PERIOD{5000};
inline constexpr const char* PRESSURE_EVENT = "system://pressure";
inline constexpr const char* LOG_TARGET = "app_lib::commands::system_pressure";

// One reading of the statistics source.
struct PressureReading {
  float cpu_pct = 0.0f;  // since the source's previous reading
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// Memory by the level in force: High below 7 % of total (12 % while High),
// else Elevated below 15 % (20 % while Elevated or High), else Normal. Each
// threshold is total × p ÷ 100 truncated; "below" is strict.
PressureLevel classify_memory(PressureLevel in_force, std::uint64_t available_mb, std::uint64_t total_mb);
// CPU by the level in force: High above 85 (75 while High), else Elevated
// above 65 (55 while Elevated or High), else Normal.
PressureLevel classify_cpu(PressureLevel in_force, float cpu_pct);

class PressureMonitor {
 public:
  // Refreshes the CPU reading, then the memory reading, and answers both.
  using Source = std::function<PressureReading()>;

  PressureMonitor(AppHandle app, std::shared_ptr<SystemPressureState> state, Source source);

  // One sample: read, classify, confirm, store, and on a change log and emit.
  void sample();

 private:
  AppHandle app_;
  std::shared_ptr<SystemPressureState> state_;
  Source source_;
  std::optional<PressureLevel> pending_;  // proposed by the previous sample
};

// The machine's figures from /proc; its first CPU reading is taken now.
PressureMonitor::Source system_pressure_source();

// Starts the sampling on the runtime and returns at once; it is never
// stopped.
void start_system_pressure_monitor(const AppHandle& app, std::shared_ptr<SystemPressureState> state);

}  // namespace vorn::commands::system_pressure
