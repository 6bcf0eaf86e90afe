#pragma once
// The exit clean-up: when the application ends in order, no child process it
// started may outlive it. `run_exit_cleanup` sets APP_SHUTTING_DOWN, makes the
// process layer refuse every new child, stops the services the set-up hook
// started, the last started first (lib/boot_services.hpp: terminals, agent
// and chat runs, maintenance runs, the brain engine, the teams server, MCP
// servers, the automation browser, the CDP relay and language servers), and
// removes the crash marker last.
// It may run twice (window destruction, then the loop's exit): every step is
// safe to repeat.
#include <atomic>
#include <filesystem>
#include <string_view>

#include "base/shutdown.hpp"
#include "ipc/app_handle.hpp"

namespace vorn {

// APP_SHUTTING_DOWN (base/shutdown.hpp) is set first by the exit clean-up,
// never cleared. Once set, no brain engine start or warm-up begins and the
// process layer starts no child.

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

// Never fails; harmless when repeated. An application that ran no set-up
// hook (no StartedServices) stops every service of this build's list.
void run_exit_cleanup(const AppHandle& app);

// The shell's run events, as the clean-up sees them.
enum class ExitEvent { ExitRequested, Exit, Other };

// Returns true when the exit request must be prevented (during an in-place
// recovery). The exit itself always runs the clean-up.
bool on_run_event(const AppHandle& app, ExitEvent event);

// A window was destroyed. Only the window "main" ends the application: its
// destruction runs the clean-up, except during an in-place recovery.
void on_main_window_destroyed(const AppHandle& app, std::string_view label);

}  // namespace vorn
