#pragma once
// The startup watchdog: when the main view has not finished loading its page
// 20 s after start, the stall is logged, journalled and announced, and a
// native message box offers to rebuild the main window in place (Retry) or to
// quit. Retry is offered for the first two stalls of a process; from the
// third on only Quit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "ipc/app_handle.hpp"
#include "base/clock.hpp"
#include "ipc/service.hpp"

namespace vorn::startup_watchdog {

inline constexpr std::string_view LOG_TARGET = "app_lib::startup_watchdog";
inline constexpr std::chrono::milliseconds STARTUP_TIMEOUT{20000};
inline constexpr std::chrono::milliseconds POLL_INTERVAL{250};
inline constexpr std::uint8_t RETRY_STALLS = 2;

inline constexpr std::string_view RETRY_TITLE = "Vorn is stuck starting up";
inline constexpr std::string_view RETRY_TEXT =
    "Vorn's window has not finished loading. This usually happens when your computer is very low on memory or "
    "under heavy load, which stops the app's browser component from starting.\n\nYou can try Retry to recreate the "
    "window now, or Quit and reopen Vorn once more memory is free.";
inline constexpr std::string_view QUIT_TITLE = "Vorn could not start its window";
inline constexpr std::string_view QUIT_TEXT =
    "Vorn's window still has not loaded after multiple attempts. Your computer is likely still low on memory or "
    "under heavy load.\n\nPlease close some other applications to free up memory, then quit and reopen Vorn.";

// Set when the main view finished a load; cleared only before a Retry rebuild.
extern std::atomic<bool> MAIN_WEBVIEW_LOADED;
// Stalls that reached the message box in this process; never reset.
extern std::atomic<std::uint8_t> STARTUP_STALL_COUNT;

// The page-load handler: `finished` false for "started", true for "finished".
// Only a finished load of the view "main" counts.
void on_main_page_loaded(std::string_view label, bool finished);

struct WatchdogDeps {
  Clock clock = Clock::real();  // the 250 ms sleeps
  // Starts a detached thread running `body`.
  std::function<void(std::function<void()> body)> spawn_thread;
  // The in-place rebuild run on Retry (the view recovery's by default).
  std::function<void(const AppHandle&)> recreate_main_window;
  // Called instead of acting on the answer when the box was withdrawn
  // because the run is ending: waits for the process to end (by default for
  // ever), so that this thread neither logs nor touches the application
  // while the process takes itself down.
  std::function<void()> outlive_run;

  static WatchdogDeps defaults();
};

// Starts `run_startup_watchdog` on a detached thread of its own.
void spawn_startup_watchdog(const AppHandle& app, const WatchdogDeps& deps = WatchdogDeps::defaults());

// The watchdog's body: waits 20 s (counted in 80 sleeps of 250 ms) for the
// main view's load, then reports the stall and asks the user.
void run_startup_watchdog(const AppHandle& app, const WatchdogDeps& deps = WatchdogDeps::defaults());

// The set-up's step that starts the watchdog; without a window host (an
// application assembled without a shell) there is no page to wait for.
Service watchdog_service();

}  // namespace vorn::startup_watchdog
