#pragma once
// The step runner of the long brain operations (graph rebuild and
// recomposition, consolidation): one engine verb as a child at lower
// priority, reported "running" in the operation status, polled every 200 ms
// against its deadline, and at the deadline logged, killed with its whole
// tree and reported "timed_out".
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/process/process.hpp"

namespace vorn::commands::brain::knowledge {

inline constexpr std::chrono::milliseconds STEP_POLL_INTERVAL{200};
// The niceness a step's child runs at (below normal).
inline constexpr int STEP_NICENESS = 10;

struct StepResult {
  // Set when the child exited (whatever its code).
  std::optional<platform::ExitStatus> status;
  // Set when the step failed otherwise: the start (`started` false), a poll,
  // or the deadline ("{label} timed out after {secs}s", `timed_out` true).
  std::optional<std::string> error;
  bool started = false;
  bool timed_out = false;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

struct StepRun {
  platform::SpawnOptions command;  // stdout and stderr piped when `capture_output`
  std::uint64_t deadline_secs = 0;
  std::string label;
  std::string brain_dir;
  bool capture_output = false;
  std::string log_target;
  // The warning logged at the deadline, given the label, the seconds and the pid.
  std::function<std::string(const std::string&, std::uint64_t, std::uint32_t)> timeout_warning;
  // Called with the child once it has started (unreaped: it can be pinned),
  // and with its pid once it has ended (however), before the child is
  // reaped: while the pid still names it — for the bookkeeping of running
  // children.
  std::function<void(const platform::Child&)> on_started;
  std::function<void(std::uint32_t)> on_ended;
  std::chrono::milliseconds poll_interval = STEP_POLL_INTERVAL;
};

// Runs one step to its end. Records "running" once started and "timed_out"
// at the deadline; never "idle" (the caller does).
StepResult run_brain_step(StepRun run);

}  // namespace vorn::commands::brain::knowledge
