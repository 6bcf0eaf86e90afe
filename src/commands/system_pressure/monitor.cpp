/*
 * Samples CPU load and memory on a repeating timer and turns them into one debounced pressure
 * level. Each tick calls the source, classifies both figures against the level in force, and
 * passes the worse one through `pending_`, which holds a proposed level until the next sample
 * confirms or replaces it. The shared SystemPressureState holds the level in force between ticks;
 * it is updated before a change is logged and emitted.
 */
#include "commands/system_pressure/monitor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"
#include "ipc/record.hpp"
#include "ipc/records/system.hpp"
#include "platform/system_stats.hpp"

namespace vorn::commands::system_pressure {

namespace {

// total × percent ÷ 100 in double precision, truncated; negative gives 0.
std::uint64_t threshold(std::uint64_t total_mb, double percent) {
  double t = static_cast<double>(total_mb) * percent / 100.0;
  // Written as a negation so that NaN gives 0 too.
  if (!(t > 0)) return 0;
  // Converting a double beyond the integer's range is undefined, so such values are capped first.
  if (t >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(t);
}

// The timer fires once and is set again only after the sample has returned, so samples of one
// monitor do not overlap. The captured pointer keeps the monitor alive from tick to tick.
void schedule_next(std::shared_ptr<PressureMonitor> monitor) {
  runtime().run_after(SAMPLE_PERIOD, [monitor] {
    run_guarded([&] { monitor->sample(); });
    schedule_next(monitor);
  });
}

}  // namespace

// With 16000 MB in total, High is entered below 1120 MB and left only at 1920 MB or more. A total
// of 0 makes the thresholds 0, which nothing is below, so the answer is Normal.
PressureLevel classify_memory(PressureLevel in_force, std::uint64_t available_mb, std::uint64_t total_mb) {
  double high_pct = in_force == PressureLevel::High ? 12.0 : 7.0;
  double elevated_pct = in_force == PressureLevel::Normal ? 15.0 : 20.0;
  if (available_mb < threshold(total_mb, high_pct)) return PressureLevel::High;
  if (available_mb < threshold(total_mb, elevated_pct)) return PressureLevel::Elevated;
  return PressureLevel::Normal;
}

// A load of 80 keeps High in force but gives only Elevated from the other two levels.
PressureLevel classify_cpu(PressureLevel in_force, float cpu_pct) {
  float high_above = in_force == PressureLevel::High ? 75.0f : 85.0f;
  float elevated_above = in_force == PressureLevel::Normal ? 65.0f : 55.0f;
  if (cpu_pct > high_above) return PressureLevel::High;
  if (cpu_pct > elevated_above) return PressureLevel::Elevated;
  return PressureLevel::Normal;
}

PressureMonitor::PressureMonitor(AppHandle app, std::shared_ptr<SystemPressureState> state, Source source)
    : app_(std::move(app)), state_(std::move(state)), source_(std::move(source)) {}

void PressureMonitor::sample() {
  PressureReading reading = source_();
  const float cpu = reading.cpu_pct;
  // Bytes to whole MiB, rounded down.
  const std::uint64_t total = reading.total_bytes >> 20;
  const std::uint64_t available = reading.available_bytes >> 20;

  // The lock lasts for this statement only and is not held while classifying.
  PressureLevel in_force = state_->inner.lock_ignoring_poison()->sample.level;

  PressureLevel ram_level = classify_memory(in_force, available, total);
  // Taking the maximum relies on the levels being ordered by severity.
  PressureLevel candidate = std::max(ram_level, classify_cpu(in_force, cpu));

  const PressureLevel previous = in_force;
  // From Normal, the proposals High, Elevated, Elevated end in Elevated: the second replaces the
  // first, and the third confirms it. A sample that agrees with the level in force discards the
  // pending proposal.
  if (candidate == in_force) {
    pending_.reset();
  } else if (pending_ == candidate) {
    in_force = candidate;
    pending_.reset();
  } else {
    pending_ = candidate;
  }

  SystemPressureSample sample;
  sample.level = in_force;
  sample.available_ram_mb = available;
  sample.total_ram_mb = total;
  sample.cpu_pct = cpu;
  // This sample's own memory level, not debounced, so it can differ from `level`.
  sample.ram_level = ram_level;

  if (auto l = state_->inner.lock()) {
    if (sample.level != PressureLevel::Normal) (*l)->last_not_normal = std::chrono::steady_clock::now();
    (*l)->sample = sample;
  }

  if (in_force != previous) {
    VLOG_INFO(LOG_TARGET, "system pressure changed: {} -> {} (ram={}MB avail / {}MB total, cpu={:.0f}%)",
              pressure_level_name(previous), pressure_level_name(in_force), available, total, cpu);
    app_.emit_json_text(PRESSURE_EVENT, ipc::to_json_text(ipc::records::pressure_sample_record(sample)));
  }
}

PressureMonitor::Source system_pressure_source() {
  struct Cpu {
    std::mutex mutex;
    std::optional<platform::CpuTimes> last = platform::read_cpu_times();
  };
  // Shared because a std::function must be copyable and a mutex is not; copies of the source then
  // continue from the same last reading.
  auto cpu = std::make_shared<Cpu>();
  return [cpu] {
    PressureReading r;
    {
      std::lock_guard<std::mutex> lock(cpu->mutex);
      auto now = platform::read_cpu_times();
      // Without two readings to compare, the load stays 0.
      if (now && cpu->last) r.cpu_pct = platform::cpu_load_between(*cpu->last, *now);
      // A failed reading keeps the older one, so the next load covers a longer span.
      if (now) cpu->last = now;
    }
    if (auto mem = platform::read_memory_figures()) {
      r.total_bytes = mem->total_bytes;
      r.available_bytes = mem->available_bytes;
    }
    return r;
  };
}

void start_system_pressure_monitor(const AppHandle& app, std::shared_ptr<SystemPressureState> state) {
  if (!state) return;
  auto monitor = std::make_shared<PressureMonitor>(app, std::move(state), system_pressure_source());
  schedule_next(std::move(monitor));
}

}  // namespace vorn::commands::system_pressure
