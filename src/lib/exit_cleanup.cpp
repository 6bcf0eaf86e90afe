#include "lib/exit_cleanup.hpp"

#include "ipc/service.hpp"
#include "lib/boot_services.hpp"
#include "webview_recovery/recovery.hpp"

#include "lib/crash_guard.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "platform/process/process.hpp"

namespace vorn {

namespace {
constexpr const char* TARGET = "app_lib";
}  // namespace

void run_exit_cleanup(const AppHandle& app) {
  APP_SHUTTING_DOWN.exchange(true);
  run_guarded([] { platform::set_spawns_refused(true); });
  if (auto started = app.try_state<StartedServices>()) {
    started->stop_all(app);
  } else {
    // An application that ran no set-up hook (the IPC harness's bare mode)
    // still ends in order: every stop of this build's services runs.
    stop_services(boot_service_list(BootOptions{}), app);
  }
  // Last: only an orderly end reaches this point, so only then is the
  // marker gone. Without a local data folder it stays.
  if (const auto& local = app.paths().local_data) {
    run_guarded([&] { disarm_crash_marker(*local / std::string(CRASH_MARKER_FILE)); });
  }
}

bool on_run_event(const AppHandle& app, ExitEvent event) {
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
      run_exit_cleanup(app);
      return false;
    case ExitEvent::Other:
      return false;
  }
  return false;
}

void on_main_window_destroyed(const AppHandle& app, std::string_view label) {
  // Only the main window's end is the application's end: a secondary window
  // (a dialog, a tool window) may close while everything keeps running.
  if (label != MAIN_WINDOW_LABEL) return;
  if (webview_recovery::IN_PLACE_RECOVERY_ACTIVE.load()) {
    VLOG_INFO(TARGET,
              "Destroyed during an in-place web view recovery \u2014 run_exit_cleanup skipped; sidecars and mission "
              "children stay alive");
    return;
  }
  run_exit_cleanup(app);
}

}  // namespace vorn
