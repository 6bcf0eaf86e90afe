/*
 * Waits on a thread of its own for the main page's load and, if it does not come, reports the
 * stall and asks the user what to do. The page-load handler and the waiting thread share only an
 * atomic flag, which is polled. Retry clears that flag, rebuilds the window and starts a new
 * watchdog thread, so each attempt gets a full wait, while the stall count carries over and in
 * time withdraws the Retry offer.
 */
#include "startup_watchdog/watchdog.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "commands/journal/intake.hpp"
#include "commands/journal/store.hpp"
#include "base/log.hpp"
#include "webview_recovery/recovery.hpp"
#include "webview_recovery/window_host.hpp"

namespace vorn::startup_watchdog {

using nlohmann::json;
using webview_recovery::MessageBoxKind;
using webview_recovery::MessageBoxSpec;

std::atomic<bool> MAIN_WEBVIEW_LOADED{false};
std::atomic<std::uint8_t> STARTUP_STALL_COUNT{0};

void on_main_page_loaded(std::string_view label, bool finished) {
  if (label == "main" && finished) MAIN_WEBVIEW_LOADED.exchange(true);
}

WatchdogDeps WatchdogDeps::defaults() {
  WatchdogDeps d;
  // Stays detached: after a withdrawn box the thread waits for the process's end (outlive_run), and an open
  // message box cannot be cut short; joining it would hang the exit.
  d.spawn_thread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  d.recreate_main_window = [](const AppHandle& app) { webview_recovery::try_recreate_main_window(app); };
  d.outlive_run = [] {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  };
  return d;
}

void spawn_startup_watchdog(const AppHandle& app, const WatchdogDeps& deps) {
  // Both are captured by copy, because the thread can outlive the caller's references.
  deps.spawn_thread([app, deps] { run_startup_watchdog(app, deps); });
}

void run_startup_watchdog(const AppHandle& app, const WatchdogDeps& deps) {
  // 1. Wait, counting the time in sleeps.
  std::chrono::milliseconds elapsed{0};
  while (elapsed < STARTUP_TIMEOUT) {
    if (MAIN_WEBVIEW_LOADED.load()) return;
    deps.clock.sleep(POLL_INTERVAL);
    elapsed += POLL_INTERVAL;
  }
  // The loop ends right after its last sleep without looking at the flag again, so a load during
  // those final 250 ms is caught here.
  if (MAIN_WEBVIEW_LOADED.load()) return;

  // 2. Report the stall.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(STARTUP_TIMEOUT).count();
  VLOG_ERROR(LOG_TARGET,
             "startup watchdog: the \"main\" webview has not finished loading {}s after startup \u2014 the window is "
             "very likely showing a blank/white screen with no page content. This usually means the OS could not "
             "finish initializing the WebView2 renderer in time (observed cause in the field: severe system memory "
             "pressure).",
             secs);
  json payload = {{"timeout_secs", secs}};
  if (auto journal = app.try_state<commands::journal::JournalState>()) {
    commands::journal::emit_system_event(*journal, "unknown", "app.startupStalled", payload);
  } else {
    VLOG_WARN(LOG_TARGET,
              "emit_startup_stalled_journal_event: JournalState not managed yet \u2014 'app.startupStalled' was not "
              "journaled");
  }
  // A failed announcement must not keep the message box from being shown.
  try {
    app.emit("app.startupStalled", payload);
  } catch (...) {
  }

  // 3. Re-check.
  if (MAIN_WEBVIEW_LOADED.load()) {
    VLOG_INFO(LOG_TARGET,
              "startup watchdog: page finished loading just before the stall dialog would have shown \u2014 skipping "
              "it");
    return;
  }

  // 4. Count; 5. ask.
  std::uint8_t stall = static_cast<std::uint8_t>(STARTUP_STALL_COUNT.fetch_add(1) + 1);
  bool retry_offered = stall <= RETRY_STALLS;
  MessageBoxSpec spec;
  spec.kind = MessageBoxKind::Error;
  if (retry_offered) {
    spec.title = RETRY_TITLE;
    spec.text = RETRY_TEXT;
    // The order matters: the answer is a button index, and 0 is taken as Retry below.
    spec.buttons = {"Retry", "Quit"};
  } else {
    spec.title = QUIT_TITLE;
    spec.text = QUIT_TEXT;
    spec.buttons = {"Quit"};
  }
  auto host = webview_recovery::window_host(app);
  // Stays empty without a window host, which then counts as not choosing Retry.
  webview_recovery::MessageBoxAnswer answer;
  if (host) {
    webview_recovery::STARTUP_STALL_BOX_OPEN.store(true);
    answer = host->message_box(spec);
    webview_recovery::STARTUP_STALL_BOX_OPEN.store(false);
    // The run ended while the box was open (a signal, the exit of the
    // program): there is nothing left to choose.
    if (!answer && host->loop_ended()) {
      if (deps.outlive_run) deps.outlive_run();
      return;
    }
  }

  // 6. Retry.
  if (retry_offered && answer == std::size_t{0}) {
    VLOG_INFO(LOG_TARGET, "startup watchdog: user chose Retry \u2014 recreating the \"main\" window in place");
    // Cleared before the rebuild: a load that finished while the box was open would end the new
    // watchdog at once, and clearing later could erase the new page's own load.
    MAIN_WEBVIEW_LOADED.store(false);
    if (deps.recreate_main_window) deps.recreate_main_window(app);
    spawn_startup_watchdog(app, deps);
    return;
  }
  // 7. Anything else.
  VLOG_WARN(LOG_TARGET, "startup watchdog: user chose Quit (or retry attempts are exhausted) \u2014 exiting cleanly");
  if (host) host->exit(0);
}

Service watchdog_service() {
  Service s;
  s.name = "startup watchdog";
  s.start = [](ServiceContext& c) -> Result<void> {
    // Without a window host nothing is started, and the step still succeeds.
    if (webview_recovery::window_host(c.app)) spawn_startup_watchdog(c.app);
    return {};
  };
  return s;
}

}  // namespace vorn::startup_watchdog
