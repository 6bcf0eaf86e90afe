#pragma once
// The services that the set-up hook starts at boot, reached through one
// table of small interfaces, and the bodies that run them off the main
// thread: the brain engine start and the teams server start (plain threads)
// and the four deferred starts of periodic services (runtime timers).
//
// HOW A MODULE PLUGS IN. Each service is one std::function of BootServices.
// `BootServices::defaults()` (boot_services.cpp) fills in the services this
// build has; a module that lands sets its entry there. An empty entry is a
// service that is not part of this build: its step is skipped with a debug
// record, and the set-up goes on.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/app.hpp"
#include "ipc/app_handle.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "commands/brain/config/bin_resolve.hpp"
#include "commands/brain/sidecar/activity.hpp"
#include "ipc/states.hpp"

namespace vorn {

inline constexpr std::uint64_t BOOT_DEFERRAL_SECS = 90;
inline constexpr const char* DEFAULT_NODE_PROGRAM = "node";
inline constexpr const char* FALLBACK_TEAMS_DATA_DIR = "/tmp/vorn-teams";

// How to run the brain engine script: the Node.js program and the script.
using BrainBins = commands::brain::config::BrainBins;

// Physical memory, in bytes.
struct MemoryReading {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// What the teams server start is handed.
struct TeamsSidecarStart {
  std::string node;
  std::filesystem::path script;
  std::uint16_t port = DEFAULT_TEAMS_PORT;  // preferred; the start stores the one it got
  std::string data_dir;
  std::optional<std::string> auth_mode;   // TEAMS_AUTH_MODE
  std::optional<std::string> jwt_secret;  // SUPABASE_JWT_SECRET
};

struct BootServices {
  // ---- set-up steps that can end the start (plug-ins, deep links, logging)
  std::function<Result<void>(const AppHandle&)> register_updater_plugin;
  std::function<Result<void>(const AppHandle&)> register_os_plugin;
  std::function<Result<void>(const AppHandle&)> register_deep_links;
  // Installs the log file sink; records are written from then on.
  std::function<Result<void>(const AppHandle&)> install_logging;

  // ---- reported steps
  std::function<void()> log_migration_report;
  std::function<std::optional<MemoryReading>()> read_memory;
  std::function<void(const AppHandle&)> install_webview_crash_restart_handler;
  std::function<void(const AppHandle&)> spawn_startup_watchdog;
  // Adds a variable to the environment of every child started from now on.
  std::function<void(const std::string& name, const std::string& value)> set_child_env;
  // Registers what other subjects ask of the brain service (the mission's
  // brain, the brain steps of project registration).
  std::function<void(const AppHandle&)> register_brain_services;
  std::function<void(const AppHandle&)> restore_project_registry;
  // Opens the journal (never fails) and registers JournalState.
  std::function<void(const AppHandle&)> open_journal;

  // ---- background services
  std::function<void(const AppHandle&)> spawn_journal_retention_task;
  std::function<void(const AppHandle&)> spawn_worktree_sweep_task;
  std::function<std::optional<BrainBins>(const AppHandle&)> resolve_brain_bins_for_app;
  std::function<std::string(const AppHandle&)> resolve_boot_brain_path;
  std::function<void(const BrainBins&)> expose_brain_bins_env;
  // Blocks while the script runs; the error text on failure.
  std::function<Result<void>(const BrainBins&, const std::string& brain)> run_brain_init;
  // Called on the brain engine's start-up thread before the engine's first
  // Node process: waits until the window's first page has loaded (at most
  // FIRST_PAGE_WAIT_LIMIT, less once the exit began), so that the engine's
  // start does not compete with the page's. Empty when this run has no page
  // to wait for.
  std::function<void()> wait_first_page;
  // Starts (or restarts) the engine and waits for readiness; false when none became ready.
  std::function<bool(const std::shared_ptr<BrainState>&, const BrainBins&, const std::string& brain,
                     std::uint16_t preferred_port)>
      start_or_restart_brain_sidecar;
  std::function<std::optional<std::filesystem::path>()> resolve_teams_server_script;
  // Called with the state's record locked: stores the port the server
  // listens on (the preferred one or, when that is taken, another), starts
  // the server and records it. True when it started.
  std::function<bool(TeamsSidecarData&, const TeamsSidecarStart&)> start_teams_sidecar;
  // Called after the lock is released, with the stored port and the server's
  // pid: waits until that server listens there and answers its health route.
  // True when it became healthy.
  std::function<bool(std::uint16_t port, int server_pid)> wait_teams_sidecar_healthy;
  std::function<std::vector<ScheduledAgent>(const AppHandle&)> load_scheduled_agents;
  std::function<void(const AppHandle&)> spawn_scheduler_tick;
  std::function<void(const AppHandle&)> start_system_pressure_monitor;
  std::function<void(const AppHandle&, const std::string& brain)> spawn_brain_consolidator;

  // ---- time and environment
  // The blocking sleep of the brain thread's deferral.
  Clock clock = Clock::real();
  // Runs `start` once `delay` has passed, without holding a thread (the
  // runtime's timer by default).
  std::function<void(std::chrono::seconds delay, std::function<void()> start)> after;
  EnvReader env = real_env;
  // Starts a detached plain thread (std::thread by default; tests may run inline).
  std::function<void(std::function<void()> body)> spawn_thread;

  // The services of this build.
  static BootServices defaults();
};

// Physical memory from /proc/meminfo (MemTotal, MemAvailable); none when unreadable.
std::optional<MemoryReading> read_physical_memory();

// The deferral in seconds for a start mode and a memory reading: 90 in safe
// mode or when available MB < total MB * 7 / 100 (truncated), else 0.
struct BootDeferral {
  std::uint64_t secs = 0;
  bool high_pressure = false;
  std::uint64_t available_mb = 0;
};
BootDeferral boot_deferral(bool safe_mode, const std::optional<MemoryReading>& memory);

// The longest the brain engine's start waits for the window's first page.
inline constexpr std::chrono::milliseconds FIRST_PAGE_WAIT_LIMIT{10000};

// Returns once the "main" view has finished loading its first page, the exit
// clean-up has begun, or `limit` has passed, whichever comes first; sleeps on
// `clock` between looks.
void wait_for_main_page_load(std::chrono::milliseconds limit, const Clock& clock);

std::string default_node_program();
// "<local data>/vorn/teams" as text (invalid UTF-8 replaced by U+FFFD).
std::string teams_data_dir(const std::filesystem::path& local_data);
std::string fallback_teams_data_dir();

// The two threads' bodies.
// `counted` keeps the thread counted for the exit clean-up's wait from its
// creation on; it is let go during the deferral (a thread that only sleeps
// holds up no exit) and taken anew after it.
void brain_sidecar_boot_thread(const BootServices& services, BrainBins bins, std::string brain,
                               std::shared_ptr<BrainState> state, std::uint64_t deferral_secs,
                               std::shared_ptr<commands::brain::sidecar::BrainWork> counted = nullptr);
void start_teams_sidecar_at_boot(const BootServices& services, std::shared_ptr<TeamsSidecarState> state,
                                 TeamsSidecarStart start);

// The four deferred starts: wait `deferral_secs` on `services.after`, then
// start the service as the set-up hook does without a deferral.
void deferred_journal_retention_start(const BootServices& services, std::uint64_t deferral_secs,
                                      const AppHandle& app);
void deferred_worktree_sweep_start(const BootServices& services, std::uint64_t deferral_secs, const AppHandle& app);
void deferred_scheduler_start(const BootServices& services, std::uint64_t deferral_secs, const AppHandle& app);
void deferred_consolidator_start(const BootServices& services, std::uint64_t deferral_secs, const AppHandle& app,
                                 std::string brain);

}  // namespace vorn
