/*
 * Defines several boot services and puts them, with those of other subsystems, into one ordered
 * list. A Service carries a name and a start step, a stop step or both; the steps get at shared
 * state through the app handle or the ServiceContext. The order of the list is the contract: a
 * start step may rely on what earlier ones set up, such as the log sink or deferral_secs, and the
 * stop order described in boot_service_list is the reverse of the push order.
 */
#include "lib/boot_services.hpp"

#include <limits>

#include "base/app_identity.hpp"
#include "base/log.hpp"
#include "base/log_file.hpp"
#include "base/shutdown.hpp"
#include "base/text/utf8.hpp"
#include "commands/agent/service.hpp"
#include "commands/brain/service.hpp"
#include "commands/browser/service.hpp"
#include "commands/chat/service.hpp"
#include "commands/journal/service.hpp"
#include "commands/mcp/servers.hpp"
#include "commands/system_pressure/service.hpp"
#include "commands/teams/service.hpp"
#include "commands/terminal/sessions.hpp"
#include "commands/worktree_sweep/service.hpp"
#include "ipc/app.hpp"
#include "ipc/states.hpp"
#include "lsp/session.hpp"
#include "manifest/deep_links.hpp"
#include "platform/deep_link/url_scheme.hpp"
#include "platform/process/process.hpp"
#include "platform/system_stats.hpp"
#include "startup_watchdog/watchdog.hpp"
#include "telani_cdp_proxy/relay.hpp"
#include "updater_service/updater.hpp"
#include "webview_recovery/recovery.hpp"

namespace vorn {

namespace {

constexpr const char* TARGET = "app_lib";

void log_start_mode(const AppHandle& app) {
  auto mode = app.try_state<StartupCrashStateManaged>();
  // A missing state is treated as a clean start, the default of StartupCrashStateManaged.
  StartupCrashStateManaged m = mode ? *mode : StartupCrashStateManaged{};
  switch (m.mode) {
    case START_MODE_CLEAN:
      VLOG_INFO(TARGET, "startup crash state: clean exit last session");
      break;
    case START_MODE_RECOVERED:
      VLOG_WARN(TARGET, "startup crash state: recovered from an unclean exit last session (consecutive={})",
                m.consecutive);
      break;
    // Takes START_MODE_SAFE_MODE and also any number that is neither clean nor recovered.
    default:
      VLOG_ERROR(TARGET,
                 "startup crash state: SAFE MODE \u2014 {} unclean exits within the last 15 minutes \u2014 deferring "
                 "non-critical background subsystems regardless of measured RAM",
                 m.consecutive);
      break;
  }
}

// ---- services of subjects whose folders take none of their own yet

Service terminal_exit_service() {
  Service s;
  s.name = "terminal sessions";
  s.stop = [](const AppHandle& app) {
    // The state is looked up when the stop runs, not when the service is built; if it was never
    // registered there is nothing to stop.
    if (auto state = app.try_state<PtyState>()) commands::terminal::kill_all_terminal_sessions(*state);
  };
  return s;
}

Service mcp_exit_service() {
  Service s;
  s.name = "MCP servers";
  s.stop = [](const AppHandle&) { commands::mcp::kill_all_mcp_servers(); };
  return s;
}

// Started by start-up before the shell (its port is a managed state).
Service cdp_relay_exit_service() {
  Service s;
  s.name = "CDP relay";
  s.stop = [](const AppHandle&) { telani_cdp_proxy::stop_relays(); };
  return s;
}

Service lsp_exit_service() {
  Service s;
  s.name = "language servers";
  s.stop = [](const AppHandle& app) {
    if (auto state = app.try_state<LspState>()) lsp::stop_all_lsp_for_exit(*state);
  };
  return s;
}

}  // namespace

// An unreadable figure is passed on as an empty result, which boot_deferral takes as memory
// unknown and not as memory low.
std::optional<MemoryReading> read_physical_memory() {
  auto figures = platform::read_memory_figures();
  if (!figures) return std::nullopt;
  return MemoryReading{figures->total_bytes, figures->available_bytes};
}

// Decides the delay from safe mode or low memory, either of which is enough. Low means strictly
// less than 7 % of total RAM, both in whole MB. With 16384 MB in total, 7 % is 1146.88 and is cut
// to 1146, so 1145 MB available counts as high pressure and 1146 MB does not. Without a reading,
// available_mb and high_pressure keep their defaults.
BootDeferral boot_deferral(bool safe_mode, const std::optional<MemoryReading>& memory) {
  BootDeferral d;
  if (memory) {
    std::uint64_t available_mb = memory->available_bytes >> 20;
    std::uint64_t total_mb = memory->total_bytes >> 20;
    double threshold_f = static_cast<double>(total_mb) * 7.0 / 100.0;
    std::uint64_t threshold;
    // Converting a double outside the target's range to an integer is undefined, so both ends are
    // clamped before the cast. A total of 0 gives threshold 0, below which no available amount can
    // fall.
    if (!(threshold_f > 0)) {
      threshold = 0;
    } else if (threshold_f >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
      threshold = std::numeric_limits<std::uint64_t>::max();
    } else {
      threshold = static_cast<std::uint64_t>(threshold_f);
    }
    d.available_mb = available_mb;
    d.high_pressure = available_mb < threshold;
  }
  d.secs = (safe_mode || d.high_pressure) ? BOOT_DEFERRAL_SECS : 0;
  return d;
}

// Polls until the page has loaded, shutdown has begun or the limit is used up, and does not tell
// the caller which of them it was.
void wait_for_main_page_load(std::chrono::milliseconds limit, const Clock& clock) {
  constexpr std::chrono::milliseconds LOOK_EVERY{20};
  std::chrono::milliseconds waited{0};
  while (!startup_watchdog::MAIN_WEBVIEW_LOADED.load() && !APP_SHUTTING_DOWN.load() && waited < limit) {
    clock.sleep(LOOK_EVERY);
    // Adds the requested sleep, not measured time, so the real wait can run longer. A limit of 50
    // ms allows three sleeps, 60 ms in all, and a limit of 0 returns without sleeping.
    waited += LOOK_EVERY;
  }
}

Service deep_link_service() {
  Service s;
  s.name = "deep-link registration";
  // Each lookup fails the step before anything is registered: first the place to register in, then
  // the path of the running program, which the registration needs as the handler to launch.
  s.start = [](ServiceContext&) -> Result<void> {
    auto target = platform::deep_link::user_url_scheme_target();
    if (!target) return err(target.error());
    std::error_code ec;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return errf("cannot determine the program's path: {}", ec.message());
    std::vector<std::string> schemes(manifest::DEEP_LINK_SCHEMES.begin(), manifest::DEEP_LINK_SCHEMES.end());
    return platform::deep_link::register_url_schemes(schemes, program, APP_IDENTIFIER, "Vorn", *target);
  };
  return s;
}

Service logging_service() {
  Service s;
  s.name = LOGGING_SERVICE;
  s.start = [](ServiceContext& c) { return log::install_rotating_file_sink(c.app.paths().log); };
  return s;
}

Service migration_report_service(migration::MigrationReport report) {
  Service s;
  s.name = "migration report";
  // The report is moved into the closure because the step runs later, when the caller's object may
  // be gone. Logging it cannot fail the start.
  s.start = [report = std::move(report)](ServiceContext&) -> Result<void> {
    migration::log_migration_report(report);
    return {};
  };
  return s;
}

Service start_mode_service() {
  Service s;
  s.name = "start mode";
  s.start = [](ServiceContext& c) -> Result<void> {
    log_start_mode(c.app);
    return {};
  };
  return s;
}

// `read_memory` is a parameter so that the figures can be supplied from outside; an empty function
// means no reading.
Service boot_deferral_service(std::function<std::optional<MemoryReading>()> read_memory) {
  Service s;
  s.name = "boot deferral";
  s.start = [read_memory = std::move(read_memory)](ServiceContext& c) -> Result<void> {
    auto mode = c.app.try_state<StartupCrashStateManaged>();
    // Without a registered start mode the run counts as not being in safe mode.
    const bool safe_mode = mode && mode->mode == START_MODE_SAFE_MODE;
    std::optional<MemoryReading> memory;
    if (read_memory) memory = read_memory();
    const BootDeferral d = boot_deferral(safe_mode, memory);
    // Written in every case, 0 included. Services that honour the delay read it from the context,
    // so they must come after this one in the list.
    c.deferral_secs = d.secs;
    // Safe mode is reported first, so when memory is low as well only the safe mode warning
    // appears.
    if (safe_mode) {
      VLOG_WARN(TARGET,
                "Crash-loop SafeMode \u2014 deferring non-critical background subsystems by {}s regardless of "
                "measured RAM",
                d.secs);
    } else if (d.high_pressure) {
      VLOG_WARN(TARGET,
                "Boot-time system pressure High (available RAM {}MB) \u2014 deferring non-critical background "
                "subsystems by {}s so the window/webview get full headroom first",
                d.available_mb, d.secs);
    }
    return {};
  };
  return s;
}

// An empty argument selects the process layer's own setter; a caller can pass another function to
// capture the variables instead.
Service child_env_service(std::function<void(const std::string& name, const std::string& value)> set_child_env) {
  if (!set_child_env) {
    set_child_env = [](const std::string& name, const std::string& value) {
      platform::set_child_env_var(name, value);
    };
  }
  Service s;
  s.name = "child environment";
  s.start = [set = std::move(set_child_env)](ServiceContext& c) -> Result<void> {
    set(APP_CONFIG_DIR_ENV, utf8_lossy(c.app.paths().config.string()));
    if (const auto& local = c.app.paths().local_data) {
      set(APP_LOCAL_DATA_DIR_ENV, utf8_lossy(local->string()));
    } else {
      // Only a warning: the variable stays unset and the start goes on, while the config folder
      // has already been set above.
      VLOG_WARN(TARGET,
                "could not resolve app local data dir \u2014 the cross-process brain sidecar single-instance guard "
                "will be unavailable this session");
    }
    return {};
  };
  return s;
}

// Only builds the list; no start or stop step runs here. Moving an entry changes both when it
// starts and when it stops, so check both directions before reordering.
ServiceList boot_service_list(const BootOptions& options) {
  ServiceList list;
  // Plug-ins, deep links, logging: the only steps whose failure ends the
  // start. Nothing before them has anything to stop.
  list.push_back(updater_service::updater_plugin_service());
  if (options.register_url_scheme) list.push_back(deep_link_service());
  list.push_back(logging_service());
  // What commands start on demand (and the relay, started before the shell):
  // stopped after the brain engine and the teams server, the language
  // servers last.
  list.push_back(lsp_exit_service());
  list.push_back(cdp_relay_exit_service());
  list.push_back(commands::browser::browser_exit_service());
  list.push_back(mcp_exit_service());
  // What could not be logged before, the deferral, the view recovery and
  // the startup watchdog, the two folders of every child.
  list.push_back(migration_report_service(options.migration));
  list.push_back(start_mode_service());
  list.push_back(boot_deferral_service());
  list.push_back(webview_recovery::recovery_handler_service());
  list.push_back(startup_watchdog::watchdog_service());
  // Placed before the services that start child processes, so that those children find both
  // folders in their environment.
  list.push_back(child_env_service());
  // Open projects and the journal. What registration and missions ask of
  // the brain service is in place before the first project comes in.
  list.push_back(commands::brain::brain_services_service());
  list.push_back(commands::brain::project_registry_service());
  list.push_back(commands::journal::journal_service());
  // The background services; the deferral holds back the heavy ones.
  list.push_back(commands::journal::retention_service());
  list.push_back(commands::worktree_sweep::sweep_service());
  commands::brain::BrainEngineBoot brain;
  if (options.page_first) {
    // The wait happens only when the engine service calls this function, not while the list is
    // built. Without page_first it stays unset. FIRST_PAGE_WAIT_LIMIT bounds it, so a page that
    // never loads delays the engine but does not block it for good.
    brain.wait_first_page = [] { wait_for_main_page_load(FIRST_PAGE_WAIT_LIMIT, Clock::real()); };
  }
  list.push_back(commands::brain::brain_engine_service(std::move(brain)));
  list.push_back(commands::teams::teams_server_service());
  list.push_back(commands::agent::scheduler_service());
  list.push_back(commands::system_pressure::monitor_service());
  list.push_back(commands::brain::consolidator_service());
  // Only stopped, first of all (after the refusal of new children): the
  // terminals, the agent and chat runs, the maintenance runs, then the brain
  // engine with the brain work in progress.
  list.push_back(commands::brain::brain_sidecar_exit_service());
  list.push_back(commands::brain::maintenance_exit_service());
  list.push_back(commands::chat::agent_and_chat_exit_service());
  list.push_back(terminal_exit_service());
  return list;
}

}  // namespace vorn
