#include "commands/brain/knowledge/step_runner.hpp"


#include <thread>

#include <fmt/core.h>

#include "base/log.hpp"
#include "commands/brain/sidecar/ops_status.hpp"
#include "platform/process/pipes.hpp"
#include "platform/process/tree_kill.hpp"

namespace vorn::commands::brain::knowledge {
namespace {
constexpr std::size_t STEP_OUTPUT_KEEP_BYTES = 16u * 1024 * 1024;
}

StepResult run_brain_step(StepRun run) {
  StepResult result;
  if (run.capture_output) {
    run.command.stdout_mode = platform::OutputMode::Pipe;
    run.command.stderr_mode = platform::OutputMode::Pipe;
  }
  run.command.niceness = STEP_NICENESS;  // below normal priority from its start
  auto spawned = platform::Child::spawn(run.command);
  if (!spawned) {
    result.error = spawned.error();
    return result;
  }
  result.started = true;
  platform::Child child = std::move(*spawned);
  const auto pid = static_cast<std::uint32_t>(child.pid());
  // Outputs are read while the step runs: a child that writes more than a
  // pipe holds never stalls until its deadline.
  platform::ReaderThread<std::string> out_reader, err_reader;
  if (run.capture_output) {
    out_reader = platform::ReaderThread<std::string>::start([fd = child.take_stdout()](std::stop_token stop) mutable {
      return platform::drain_pipe_keep_tail(std::move(fd), STEP_OUTPUT_KEEP_BYTES, std::move(stop));
    });
    err_reader = platform::ReaderThread<std::string>::start([fd = child.take_stderr()](std::stop_token stop) mutable {
      return platform::drain_pipe_keep_tail(std::move(fd), STEP_OUTPUT_KEEP_BYTES, std::move(stop));
    });
  }
  if (run.on_started) run.on_started(child);
  sidecar::record_brain_op_running(run.brain_dir, run.label, pid, run.deadline_secs);
  // The end is reported before the step is reaped, while its pid still
  // names it: a registry that pins the pid under its lock never reaches a
  // process that was handed the pid later.
  bool end_reported = false;
  auto report_end = [&] {
    if (end_reported) return;
    end_reported = true;
    if (run.on_ended) run.on_ended(pid);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run.deadline_secs);
  for (;;) {
    if (child.handle().has_exited()) {
      report_end();
      result.status = child.wait();
      if (run.capture_output) {
        result.stdout_bytes = out_reader.join().value_or(std::string());
        result.stderr_bytes = err_reader.join().value_or(std::string());
      }
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (run.timeout_warning) {
        VLOG_WARN(run.log_target, "{}", run.timeout_warning(run.label, run.deadline_secs, pid));
      }
      child.handle().kill_tree();
      report_end();
      child.kill_tree_and_reap();
      sidecar::record_brain_op_timed_out(run.brain_dir, run.label, pid, run.deadline_secs);
      result.timed_out = true;
      result.error = fmt::format("{} timed out after {}s", run.label, run.deadline_secs);
      break;
    }
    std::this_thread::sleep_for(run.poll_interval);
  }
  report_end();
  return result;
}

}  // namespace vorn::commands::brain::knowledge
