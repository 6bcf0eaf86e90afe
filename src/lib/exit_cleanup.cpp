#include "lib/exit_cleanup.hpp"

#include "commands/agent/lifecycle.hpp"
#include "commands/brain/knowledge/consolidation.hpp"
#include "commands/brain/seed/auto_index.hpp"
#include "commands/brain/sidecar/state.hpp"
#include "commands/browser/controller.hpp"
#include "commands/chat/messages_api.hpp"
#include "commands/mcp/servers.hpp"
#include "commands/teams/sidecar.hpp"
#include "commands/terminal/sessions.hpp"
#include "lsp/session.hpp"
#include "telani_cdp_proxy/relay.hpp"
#include "webview_recovery/recovery.hpp"

#include "lib/crash_guard.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "platform/process/process.hpp"

namespace vorn {

namespace {

constexpr const char* TARGET = "app_lib";

// Runs one step with its state; a step that throws is reported by the panic
// hook and the next step still runs.
template <class F, class... Args>
void step(const F& f, const char* name, const Args&... args) {
  if (!f) {
    VLOG_DEBUG(TARGET, "app exit: {}: not part of this build; skipped", name);
    return;
  }
  run_guarded([&] { f(args...); });
}

}  // namespace

ExitCleanupSteps ExitCleanupSteps::defaults() {
  ExitCleanupSteps s;
  s.refuse_spawns = [] { platform::set_spawns_refused(true); };
  s.kill_all_terminal_sessions = [](const std::shared_ptr<PtyState>& state) {
    if (state) commands::terminal::kill_all_terminal_sessions(*state);
  };
  s.kill_tracked_agent_pids = [](const std::shared_ptr<AgentPidState>& state) {
    if (state) commands::agent::kill_tracked_agent_pids(*state);
    // Messages API chats run no process; they end through their cancel flag.
    commands::chat::cancel_model_chat_streams();
  };
  s.kill_tracked_maintenance_pids = [](const std::shared_ptr<MaintenancePidState>& state) {
    if (state) commands::brain::knowledge::kill_tracked_maintenance_pids(*state);
  };
  s.shutdown_brain_sidecar_on_exit = [](const std::shared_ptr<BrainState>& state) {
    // An indexing run in the background leaves no engine run behind.
    commands::brain::seed::end_auto_index_for_exit();
    if (state) commands::brain::sidecar::shutdown_brain_sidecar_on_exit(*state);
  };
  s.stop_teams_sidecar_for_exit = [](const std::shared_ptr<TeamsSidecarState>& state) {
    commands::teams::stop_teams_sidecar_for_exit(state);
  };
  s.kill_all_mcp_servers = [] { commands::mcp::kill_all_mcp_servers(); };
  s.kill_browser_instance = [] { commands::browser::kill_browser_instance(); };
  s.stop_cdp_relay = [] { telani_cdp_proxy::stop_relays(); };
  s.stop_all_lsp_for_exit = [](const std::shared_ptr<LspState>& state) {
    if (state) lsp::stop_all_lsp_for_exit(*state);
  };
  s.disarm_crash_marker = [](const std::filesystem::path& marker) { vorn::disarm_crash_marker(marker); };
  return s;
}

void run_exit_cleanup(const AppHandle& app, const ExitCleanupSteps& steps) {
  APP_SHUTTING_DOWN.exchange(true);
  step(steps.refuse_spawns, "refuse new child processes");
  step(steps.kill_all_terminal_sessions, "terminal sessions", app.try_state<PtyState>());
  step(steps.kill_tracked_agent_pids, "agent and chat processes", app.try_state<AgentPidState>());
  step(steps.kill_tracked_maintenance_pids, "maintenance processes", app.try_state<MaintenancePidState>());
  step(steps.shutdown_brain_sidecar_on_exit, "brain sidecar", app.try_state<BrainState>());
  step(steps.stop_teams_sidecar_for_exit, "teams sidecar", app.try_state<TeamsSidecarState>());
  step(steps.kill_all_mcp_servers, "MCP servers");
  step(steps.kill_browser_instance, "automation browser");
  step(steps.stop_cdp_relay, "CDP relay");
  step(steps.stop_all_lsp_for_exit, "language servers", app.try_state<LspState>());
  // Last: only an orderly end reaches this point, so only then is the
  // marker gone. Without a local data folder it stays.
  if (const auto& local = app.paths().local_data) {
    step(steps.disarm_crash_marker, "crash marker", *local / std::string(CRASH_MARKER_FILE));
  }
}

bool on_run_event(const AppHandle& app, ExitEvent event, const ExitCleanupSteps& steps) {
  switch (event) {
    case ExitEvent::ExitRequested:
      if (webview_recovery::IN_PLACE_RECOVERY_ACTIVE.load()) {
        VLOG_INFO(TARGET,
                  "ExitRequested during an in-place web view recovery \u2014 exit prevented because the main window "
                  "is being recreated");
        return true;
      }
      return false;
    case ExitEvent::Exit:
      run_exit_cleanup(app, steps);
      return false;
    case ExitEvent::Other:
      return false;
  }
  return false;
}

void on_main_window_destroyed(const AppHandle& app, std::string_view label, const ExitCleanupSteps& steps) {
  // Only the main window's end is the application's end: a secondary window
  // (a dialog, a tool window) may close while everything keeps running.
  if (label != MAIN_WINDOW_LABEL) return;
  if (webview_recovery::IN_PLACE_RECOVERY_ACTIVE.load()) {
    VLOG_INFO(TARGET,
              "Destroyed during an in-place web view recovery \u2014 run_exit_cleanup skipped; sidecars and mission "
              "children stay alive");
    return;
  }
  run_exit_cleanup(app, steps);
}

}  // namespace vorn
