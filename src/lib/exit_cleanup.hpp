#pragma once
// The exit clean-up: when the application ends in order, no child process it
// started may outlive it. `run_exit_cleanup` sets APP_SHUTTING_DOWN, makes the
// process layer refuse every new child, ends terminals, agent and chat runs,
// maintenance runs, the brain engine, the teams server, MCP servers, the
// automation browser, the CDP relay and language servers, and removes the
// crash marker last.
// It may run twice (window destruction, then the loop's exit): every step is
// safe to repeat.
//
// HOW A MODULE PLUGS IN: set its step in `ExitCleanupSteps::defaults()`
// (exit_cleanup.cpp). An empty step is a service not part of this build:
// skipped with a debug record.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/shutdown.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/states.hpp"

namespace vorn {

// APP_SHUTTING_DOWN (base/shutdown.hpp) is set first by the exit clean-up,
// never cleared. Once set, no brain engine start or warm-up begins and the
// process layer starts no child.

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

struct ExitCleanupSteps {
  // Refuses every later child start (the process layer's switch).
  std::function<void()> refuse_spawns;
  std::function<void(const std::shared_ptr<PtyState>&)> kill_all_terminal_sessions;
  std::function<void(const std::shared_ptr<AgentPidState>&)> kill_tracked_agent_pids;
  std::function<void(const std::shared_ptr<MaintenancePidState>&)> kill_tracked_maintenance_pids;
  std::function<void(const std::shared_ptr<BrainState>&)> shutdown_brain_sidecar_on_exit;
  std::function<void(const std::shared_ptr<TeamsSidecarState>&)> stop_teams_sidecar_for_exit;
  std::function<void()> kill_all_mcp_servers;
  std::function<void()> kill_browser_instance;
  // Stops the local CDP relay: no more connections, the open ones cut.
  std::function<void()> stop_cdp_relay;
  std::function<void(const std::shared_ptr<LspState>&)> stop_all_lsp_for_exit;
  std::function<void(const std::filesystem::path& marker)> disarm_crash_marker;

  // The steps of this build.
  static ExitCleanupSteps defaults();
};

// Never fails; harmless when repeated.
void run_exit_cleanup(const AppHandle& app, const ExitCleanupSteps& steps = ExitCleanupSteps::defaults());

// The shell's run events, as the clean-up sees them.
enum class ExitEvent { ExitRequested, Exit, Other };

// Returns true when the exit request must be prevented (during an in-place
// recovery). The exit itself always runs the clean-up.
bool on_run_event(const AppHandle& app, ExitEvent event,
                  const ExitCleanupSteps& steps = ExitCleanupSteps::defaults());

// A window was destroyed. Only the window "main" ends the application: its
// destruction runs the clean-up, except during an in-place recovery.
void on_main_window_destroyed(const AppHandle& app, std::string_view label,
                              const ExitCleanupSteps& steps = ExitCleanupSteps::defaults());

}  // namespace vorn
