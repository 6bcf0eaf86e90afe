#include "webview_recovery/recovery.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/journal/intake.hpp"
#include "commands/journal/store.hpp"
#include "base/log.hpp"
#include "platform/process/process.hpp"

namespace vorn::webview_recovery {

using nlohmann::json;

std::atomic<bool> IN_PLACE_RECOVERY_ACTIVE{false};
std::atomic<bool> STARTUP_STALL_BOX_OPEN{false};

namespace {

std::atomic<bool> HANDLER_INSTALLED{false};

// Single flight of the in-place rebuild: one runs, at most one waits.
std::mutex REBUILD_MUTEX;
std::atomic<int> REBUILDS_WAITING{0};

}  // namespace

std::shared_ptr<WindowHost> window_host(const AppHandle& app) {
  auto state = app.try_state<WindowHostState>();
  return state ? state->host : nullptr;
}

RecoveryDeps RecoveryDeps::defaults() {
  RecoveryDeps d;
  // Stays detached: a failed rebuild runs the exit clean-up itself and ends the process from this thread,
  // so no exit can wait for it.
  d.spawn_thread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  d.relaunch = relaunch_self;
  return d;
}

RecoveryDeps& default_recovery_deps() {
  static RecoveryDeps deps = RecoveryDeps::defaults();
  return deps;
}

void install_webview_crash_restart_handler(const AppHandle& app) {
  auto host = window_host(app);
  if (!host || !host->has_window(MAIN_LABEL)) {
    VLOG_WARN(LOG_TARGET, "install_webview_crash_restart_handler: no \"main\" webview window found \u2014 skipping");
    return;
  }
  // The shell reports the failures of every view; the handler follows the
  // view of "main" (a rebuilt view takes the label, and so the handler).
  HANDLER_INSTALLED.store(true);
}

void emit_recovery_journal_event(const AppHandle& app, std::string_view mode) {
  json payload = {{"mode", std::string(mode)}};
  if (auto journal = app.try_state<commands::journal::JournalState>()) {
    commands::journal::emit_system_event(*journal, "unknown", "app.recovered", payload);
  } else {
    VLOG_WARN(LOG_TARGET,
              "emit_recovery_journal_event: JournalState not managed yet \u2014 'app.recovered' ({}) was not journaled",
              mode);
  }
  try {
    app.emit("app.recovered", payload);
  } catch (...) {
  }
}

void emit_process_failed_ignored_journal_event(const AppHandle& app, std::int32_t kind) {
  json payload = {{"kind", kind}};
  if (auto journal = app.try_state<commands::journal::JournalState>()) {
    commands::journal::emit_system_event(*journal, "unknown", "app.processFailedIgnored", payload);
  } else {
    VLOG_WARN(LOG_TARGET,
              "emit_process_failed_ignored_journal_event: JournalState not managed yet \u2014 "
              "'app.processFailedIgnored' (kind={}) was not journaled",
              kind);
  }
}

void on_webview_process_failed(const AppHandle& app, std::string_view label, std::int32_t kind,
                               const RecoveryDeps& deps) {
  if (label != MAIN_LABEL || !HANDLER_INSTALLED.load()) {
    VLOG_DEBUG(LOG_TARGET, "process failure of view `{}` (kind={}) left alone: no recovery handler for it", label,
               kind);
    return;
  }
  VLOG_WARN(LOG_TARGET, "WebView2 reported a process failure (kind={})", kind);
  if (STARTUP_STALL_BOX_OPEN.load()) {
    VLOG_INFO(LOG_TARGET,
              "process-failed kind {} while the startup stall box is open \u2014 left to its Retry or Quit", kind);
    return;
  }
  Instant now = deps.now();
  auto failures = record_process_failure(kind, now);
  RecoveryTier tier = choose_recovery_tier(kind, failures, now);
  VLOG_INFO(LOG_TARGET, "process-failed kind {} routed to {}", kind, tier_name(tier));

  auto recreate = [&] {
    deps.spawn_thread([app, deps] { try_recreate_main_window(app, deps); });
  };
  switch (tier) {
    case RecoveryTier::ReloadWebview: {
      auto host = window_host(app);
      Result<void> r = host ? host->reload(label) : err("none");
      if (r) {
        VLOG_INFO(LOG_TARGET, "WebView2 Reload() succeeded for process-failed kind {}", kind);
        emit_recovery_journal_event(app, "reload");
        return;
      }
      VLOG_WARN(LOG_TARGET,
                "WebView2 Reload() unavailable or failed for kind {} ({}) \u2014 falling back to in-place recreate",
                kind, r.error());
      recreate();
      return;
    }
    case RecoveryTier::RecreateInPlace: recreate(); return;
    case RecoveryTier::FullRestart: {
      VLOG_WARN(LOG_TARGET,
                "process-failed storm breaker triggered (repeated failures within the storm window) \u2014 requesting "
                "a full app restart");
      emit_recovery_journal_event(app, "restart");
      if (auto host = window_host(app)) host->request_restart();
      return;
    }
    case RecoveryTier::LogOnly: emit_process_failed_ignored_journal_event(app, kind); return;
  }
}

namespace {

// One rebuild attempt: destroy the old window, wait for its label to be
// free, build the new one from its configuration.
Result<void> rebuild_once(WindowHost& host, const RecoveryDeps& deps) {
  std::optional<manifest::MainWindowConfig> config;
  for (const auto& c : host.window_configs())
    if (c.label == MAIN_LABEL) {
      config = c;
      break;
    }
  if (!config) return err("no window configuration labelled \"main\" in the application's configuration");

  if (host.has_window(MAIN_LABEL)) {
    if (auto r = host.destroy_window(MAIN_LABEL); !r)
      VLOG_WARN(LOG_TARGET,
                "try_recreate_main_window: destroy() of the crashed \"{}\" window failed ({}) \u2014 attempting to "
                "recreate anyway",
                MAIN_LABEL, r.error());
    std::chrono::milliseconds waited{0};
    for (;;) {
      if (!host.has_window(MAIN_LABEL)) {
        VLOG_INFO(LOG_TARGET, "main window destroyed, label freed after {}ms \u2014 recreating", waited.count());
        break;
      }
      if (waited >= LABEL_FREE_TIMEOUT)
        return errf("\"{}\" window destroy did not free label within {}ms timeout", MAIN_LABEL,
                    LABEL_FREE_TIMEOUT.count());
      deps.clock.sleep(LABEL_POLL);
      waited += LABEL_POLL;
    }
  }
  if (auto r = host.create_window(*config); !r) return errf("building the \"main\" window failed: {}", r.error());
  return {};
}

// Clears the flag when the rebuild ends, whatever the path.
struct RecoveryFlag {
  RecoveryFlag() { IN_PLACE_RECOVERY_ACTIVE.store(true); }
  ~RecoveryFlag() { clear(); }
  void clear() { IN_PLACE_RECOVERY_ACTIVE.store(false); }
};

}  // namespace

void try_recreate_main_window(const AppHandle& app, const RecoveryDeps& deps) {
  // Single flight: one rebuild runs at a time, so two can never clear each
  // other's flag. A request that finds one running waits for it and then
  // rebuilds anew; a request that finds one already waiting is covered by
  // that one and returns.
  std::unique_lock<std::mutex> flight(REBUILD_MUTEX, std::defer_lock);
  if (!flight.try_lock()) {
    if (REBUILDS_WAITING.fetch_add(1) >= 1) {
      REBUILDS_WAITING.fetch_sub(1);
      VLOG_INFO(LOG_TARGET, "in-place recovery already queued \u2014 this request is covered by it");
      return;
    }
    flight.lock();
    REBUILDS_WAITING.fetch_sub(1);
  }

  auto host = window_host(app);
  RecoveryFlag flag;
  int succeeded_on = 0;
  for (int attempt = 1; attempt <= REBUILD_ATTEMPTS; ++attempt) {
    Result<void> r = host ? rebuild_once(*host, deps) : err("the application shell is not available");
    if (r) {
      succeeded_on = attempt;
      break;
    }
    VLOG_WARN(LOG_TARGET, "WebView2 in-place recovery attempt {}/{} failed: {}", attempt, REBUILD_ATTEMPTS,
              r.error());
  }
  if (succeeded_on) {
    install_webview_crash_restart_handler(app);
    flag.clear();
    VLOG_INFO(LOG_TARGET, "WebView2 in-place recovery succeeded on attempt {}/{}", succeeded_on, REBUILD_ATTEMPTS);
    emit_recovery_journal_event(app, "in_place");
    return;
  }
  flag.clear();
  VLOG_WARN(LOG_TARGET, "WebView2 in-place recovery failed {} time(s) in a row \u2014 falling back to a full app restart",
            REBUILD_ATTEMPTS);
  emit_recovery_journal_event(app, "restart");

  // The fresh instance must find this one's children ended and its crash
  // marker gone: run the exit clean-up before starting it (the exit that
  // follows runs it again, which every step tolerates).
  if (deps.exit_cleanup) deps.exit_cleanup(app);
  Result<void> started = deps.relaunch ? deps.relaunch() : err("no relaunch available");
  if (started) {
    VLOG_INFO(LOG_TARGET, "explicit relaunch of a fresh instance succeeded \u2014 exiting this process");
    if (host) host->exit(0);
    return;
  }
  VLOG_WARN(LOG_TARGET,
            "explicit relaunch of a fresh instance failed ({}) \u2014 falling back to the shell's restart request as a "
            "last resort",
            started.error());
  if (host) host->request_restart();
}

Result<void> relaunch_self() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return errf("cannot determine the program's path: {}", os_error_text(ec.value()));
  std::string program = exe.string();
  auto started = platform::spawn_detached(program, {program});
  if (!started) return errf("cannot start {}: {}", program, started.error());
  return {};
}

Service recovery_handler_service() {
  Service s;
  s.name = "web view recovery handler";
  s.start = [](ServiceContext& c) -> Result<void> {
    install_webview_crash_restart_handler(c.app);
    return {};
  };
  return s;
}

}  // namespace vorn::webview_recovery
