/*
 * Hands out copies of the engine's port, token and failure reasons, and stops the engine at exit.
 * Each reader takes the BrainState lock once and copies what it needs, so a poisoned lock yields
 * default values rather than an error. The exit step stops the engine first, then ends tracked
 * runs, then waits a limited time for the brain threads.
 */
#include "commands/brain/sidecar/state.hpp"

#include "base/log.hpp"
#include "commands/brain/sidecar/activity.hpp"
#include "commands/brain/sidecar/process.hpp"

namespace vorn::commands::brain::sidecar {

Result<std::uint16_t> get_brain_port(BrainState& state) {
  auto l = state.inner.lock();
  if (!l) return DEFAULT_BRAIN_PORT;
  return (*l)->port;
}

Result<BrainConnection> get_brain_connection(BrainState& state) {
  BrainConnection c;
  c.port = DEFAULT_BRAIN_PORT;
  auto l = state.inner.lock();
  if (!l) return c;
  c.port = (*l)->port;
  c.token = (*l)->token;
  if ((*l)->bin_missing) c.bin_missing_reason = BIN_MISSING_REASON;
  c.init_failed_reason = (*l)->init_failed_reason;
  return c;
}

std::pair<std::uint16_t, std::string> snapshot_brain_connection(BrainState& state) {
  auto l = state.inner.lock();
  if (!l) return {DEFAULT_BRAIN_PORT, std::string()};
  return {(*l)->port, (*l)->token};
}

void shutdown_brain_sidecar_on_exit(BrainState& state) {
  {
    // The lock lasts for this inner block, so it is free again before the wait below and a thread
    // that needs it can still finish.
    auto l = state.inner.lock();
    if (l) {
      stop_brain_daemon(**l);
    } else {
      VLOG_WARN(STATE_LOG_TARGET, "app exit: brain sidecar lock failed: {}", l.error());
    }
  }
  // An "init" still running, then the brain threads: with APP_SHUTTING_DOWN
  // set they start nothing more and end within moments.
  kill_tracked_brain_runs();
  if (!wait_for_brain_work(BRAIN_WORK_EXIT_WAIT)) {
    VLOG_WARN(STATE_LOG_TARGET, "app exit: brain sidecar threads still running after {}s — not waiting longer",
              BRAIN_WORK_EXIT_WAIT.count() / 1000);
  }
}

}  // namespace vorn::commands::brain::sidecar
