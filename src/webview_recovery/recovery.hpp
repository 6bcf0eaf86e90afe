#pragma once
// Recovery from failures of the main view's web process: each failure gets
// the lightest remedy that can work (ignore it, reload the page, rebuild the
// main window and its view inside the running process, or restart the whole
// application), and a storm breaker turns repeated failures into a restart.
// The in-place rebuild is also what the startup watchdog runs on Retry.
// Every outcome is journalled with the project id "unknown".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ipc/app_handle.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "webview_recovery/policy.hpp"
#include "webview_recovery/window_host.hpp"
#include "ipc/service.hpp"

namespace vorn::webview_recovery {

inline constexpr std::string_view MAIN_LABEL = "main";

// Set while the main window is rebuilt in place; the exit handlers hold back
// meanwhile.
extern std::atomic<bool> IN_PLACE_RECOVERY_ACTIVE;
// Set by the startup watchdog while its stall box is open: the user is
// choosing between rebuilding the window (Retry) and quitting, so a failure
// of the main view's web process meanwhile is only logged; rebuilding the
// window behind the box would start a second web process beside the one
// the box's answer acts on.
extern std::atomic<bool> STARTUP_STALL_BOX_OPEN;
inline constexpr int REBUILD_ATTEMPTS = 2;
inline constexpr std::chrono::milliseconds LABEL_POLL{50};
inline constexpr std::chrono::milliseconds LABEL_FREE_TIMEOUT{3000};

// What the recovery takes from its surroundings; tests replace parts.
struct RecoveryDeps {
  Clock clock = Clock::real();  // the 50 ms waits for the label
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
  // Starts a detached thread running `body`.
  std::function<void(std::function<void()> body)> spawn_thread;
  // Starts this program's executable anew, without arguments, with the
  // current environment; does not wait for it.
  std::function<Result<void>()> relaunch;
  // This instance's exit clean-up, run before a relaunch so that the fresh
  // instance finds no crash marker and no port still held.
  std::function<void(const AppHandle&)> exit_cleanup;

  static RecoveryDeps defaults();
};

// The deps used where none are passed. Start-up sets their exit clean-up.
RecoveryDeps& default_recovery_deps();

// Arms the handler for the view of the window "main" (logs and skips when
// there is none). Called by the set-up hook and after each rebuild.
void install_webview_crash_restart_handler(const AppHandle& app);

// The shell's report of a failed web process of the view `label`. Runs on
// the loop thread and never blocks it. Failures of other views, before the
// handler was installed, or while the startup stall box is open are only
// logged.
void on_webview_process_failed(const AppHandle& app, std::string_view label, std::int32_t kind,
                               const RecoveryDeps& deps = default_recovery_deps());

// Journals (when the journal is open) and announces "app.recovered" {"mode": mode}.
void emit_recovery_journal_event(const AppHandle& app, std::string_view mode);
// Journals "app.processFailedIgnored" {"kind": kind}; no interface event.
void emit_process_failed_ignored_journal_event(const AppHandle& app, std::int32_t kind);

// Rebuilds the main window in place (two attempts), else relaunches a fresh
// instance and exits with 0, else asks the shell for a restart. Blocks for up
// to about 6 s: never call it on the loop thread. Rebuilds are single-flight:
// one that starts while another runs waits for it, and a failure that finds
// a rebuild already waiting is covered by that one.
void try_recreate_main_window(const AppHandle& app, const RecoveryDeps& deps = default_recovery_deps());

// Starts this program's executable anew without arguments (the default relaunch).
Result<void> relaunch_self();

// The set-up's step that arms the handler (`install_webview_crash_restart_handler`).
Service recovery_handler_service();

}  // namespace vorn::webview_recovery
