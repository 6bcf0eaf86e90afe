#include "lib/boot_services.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include "commands/brain/config/path_resolve.hpp"
#include "commands/agent/scheduler.hpp"
#include "commands/agent/scheduler_run.hpp"
#include "commands/brain/config/project_registry.hpp"
#include "commands/brain/knowledge/consolidation.hpp"
#include "commands/brain/sidecar/init.hpp"
#include "commands/brain/sidecar/process.hpp"
#include "commands/brain/sidecar/services.hpp"
#include "commands/journal/retention.hpp"
#include "commands/journal/store.hpp"
#include "commands/teams/sidecar.hpp"
#include "commands/system_pressure/monitor.hpp"
#include "commands/worktree_sweep/sweep.hpp"
#include "ipc/app.hpp"
#include "base/log.hpp"
#include "base/log_file.hpp"
#include "manifest/deep_links.hpp"
#include "base/panic.hpp"
#include "base/shutdown.hpp"
#include "base/runtime.hpp"
#include "base/text/utf8.hpp"
#include "platform/deep_link/url_scheme.hpp"
#include "platform/process/process.hpp"
#include "platform/system_stats.hpp"
#include "startup_watchdog/watchdog.hpp"
#include "updater_service/updater.hpp"
#include "webview_recovery/recovery.hpp"

namespace vorn {

namespace {

constexpr const char* TARGET = "app_lib";

void not_in_build(const char* service) {
  VLOG_DEBUG(TARGET, "{}: not part of this build; skipped", service);
}

}  // namespace

BootServices BootServices::defaults() {
  BootServices s;
  s.register_updater_plugin = updater_service::register_updater_plugin;
  s.register_deep_links = [](const AppHandle&) -> Result<void> {
    auto target = platform::deep_link::user_url_scheme_target();
    if (!target) return err(target.error());
    std::error_code ec;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return errf("cannot determine the program's path: {}", ec.message());
    std::vector<std::string> schemes(manifest::DEEP_LINK_SCHEMES.begin(), manifest::DEEP_LINK_SCHEMES.end());
    return platform::deep_link::register_url_schemes(schemes, program, APP_IDENTIFIER, "Vorn", *target);
  };
  s.install_logging = [](const AppHandle& app) { return log::install_rotating_file_sink(app.paths().log); };
  s.read_memory = read_physical_memory;
  s.install_webview_crash_restart_handler = webview_recovery::install_webview_crash_restart_handler;
  s.spawn_startup_watchdog = [](const AppHandle& app) {
    // Without a window host (an application assembled without a shell) there
    // is no page to wait for.
    if (webview_recovery::window_host(app)) startup_watchdog::spawn_startup_watchdog(app);
  };
  s.set_child_env = [](const std::string& name, const std::string& value) {
    platform::set_child_env_var(name, value);
  };
  s.register_brain_services = commands::brain::sidecar::register_brain_services;
  s.restore_project_registry = [](const AppHandle& app) { commands::brain::config::restore_project_registry(app); };
  s.open_journal = [](const AppHandle& app) {
    app.states().manage(commands::journal::open_journal(app));
  };
  s.spawn_journal_retention_task = [](const AppHandle& app) {
    if (auto journal = app.try_state<commands::journal::JournalState>()) {
      commands::journal::spawn_journal_retention_task(journal);
    }
  };
  s.spawn_worktree_sweep_task = [](const AppHandle& app) {
    if (auto journal = app.try_state<commands::journal::JournalState>()) {
      commands::worktree_sweep::spawn_worktree_sweep_task(app, journal);
    }
  };
  s.resolve_brain_bins_for_app = commands::brain::config::resolve_brain_bins_for_app;
  s.resolve_boot_brain_path = commands::brain::config::resolve_boot_brain_path;
  s.expose_brain_bins_env = commands::brain::config::expose_brain_bins_env;
  s.run_brain_init = [](const BrainBins& bins, const std::string& brain) {
    return commands::brain::sidecar::run_brain_init(bins, brain);
  };
  s.start_or_restart_brain_sidecar = [](const std::shared_ptr<BrainState>& state, const BrainBins& bins,
                                        const std::string& brain, std::uint16_t preferred_port) {
    return commands::brain::sidecar::start_or_restart_brain_sidecar(*state, bins, brain, preferred_port);
  };
  s.resolve_teams_server_script = [] { return commands::teams::resolve_teams_server_script(); };
  s.start_teams_sidecar = [](TeamsSidecarData& data, const TeamsSidecarStart& start) {
    commands::teams::TeamsServerLaunch launch;
    launch.node = start.node;
    launch.script = start.script;
    launch.port = start.port;
    launch.data_dir = start.data_dir;
    launch.auth_mode = start.auth_mode.value_or("");
    launch.jwt_secret = start.jwt_secret.value_or("");
    return commands::teams::spawn_teams_sidecar(data, launch);
  };
  s.wait_teams_sidecar_healthy = [](std::uint16_t port, int server_pid) {
    return commands::teams::wait_teams_sidecar_healthy(port, server_pid);
  };
  s.load_scheduled_agents = [](const AppHandle& app) { return commands::agent::load_scheduled_agents_for_app(app); };
  s.spawn_scheduler_tick = [](const AppHandle& app) { commands::agent::spawn_scheduler_tick_for_app(app); };
  s.start_system_pressure_monitor = [](const AppHandle& app) {
    commands::system_pressure::start_system_pressure_monitor(app, app.try_state<SystemPressureState>());
  };
  s.spawn_brain_consolidator = [](const AppHandle& app, const std::string& brain) {
    auto env = commands::brain::knowledge::ConsolidatorEnv::real();
    env.current_brain = [app] { return commands::brain::config::resolve_boot_brain_path(app); };
    commands::brain::knowledge::spawn_brain_consolidator(
        brain,
        {app.try_state<MaintenancePidState>(), app.try_state<SystemPressureState>(),
         app.try_state<MissionsActiveState>()},
        std::move(env));
  };
  s.after = [](std::chrono::seconds delay, std::function<void()> start) {
    runtime().run_after(std::chrono::duration_cast<std::chrono::milliseconds>(delay), std::move(start));
  };
  s.spawn_thread = [](std::function<void()> body) { vorn::spawn_thread("", std::move(body)).detach(); };
  return s;
}

std::optional<MemoryReading> read_physical_memory() {
  auto figures = platform::read_memory_figures();
  if (!figures) return std::nullopt;
  return MemoryReading{figures->total_bytes, figures->available_bytes};
}

BootDeferral boot_deferral(bool safe_mode, const std::optional<MemoryReading>& memory) {
  BootDeferral d;
  if (memory) {
    std::uint64_t available_mb = memory->available_bytes >> 20;
    std::uint64_t total_mb = memory->total_bytes >> 20;
    double threshold_f = static_cast<double>(total_mb) * 7.0 / 100.0;
    std::uint64_t threshold;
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

void wait_for_main_page_load(std::chrono::milliseconds limit, const Clock& clock) {
  constexpr std::chrono::milliseconds LOOK_EVERY{20};
  std::chrono::milliseconds waited{0};
  while (!startup_watchdog::MAIN_WEBVIEW_LOADED.load() && !APP_SHUTTING_DOWN.load() && waited < limit) {
    clock.sleep(LOOK_EVERY);
    waited += LOOK_EVERY;
  }
}

std::string default_node_program() { return DEFAULT_NODE_PROGRAM; }

std::string teams_data_dir(const std::filesystem::path& local_data) {
  return utf8_lossy((local_data / "vorn" / "teams").string());
}

std::string fallback_teams_data_dir() { return FALLBACK_TEAMS_DATA_DIR; }

void brain_sidecar_boot_thread(const BootServices& services, BrainBins bins, std::string brain,
                               std::shared_ptr<BrainState> state, std::uint64_t deferral_secs,
                               std::shared_ptr<commands::brain::sidecar::BrainWork> counted) {
  if (deferral_secs != 0) {
    VLOG_INFO(TARGET,
              "Brain sidecar startup deferred {}s (boot pressure High) so the window/webview get full headroom first",
              deferral_secs);
    counted.reset();
    services.clock.sleep(std::chrono::seconds(deferral_secs));
    counted = std::make_shared<commands::brain::sidecar::BrainWork>();
    // Woken after the exit clean-up began: it already waited for us.
    if (APP_SHUTTING_DOWN.load()) return;
  }
  if (services.wait_first_page) {
    // Not counted while it waits: an exit meanwhile need not wait for it.
    counted.reset();
    services.wait_first_page();
    counted = std::make_shared<commands::brain::sidecar::BrainWork>();
    if (APP_SHUTTING_DOWN.load()) return;
  }
  if (services.run_brain_init) {
    Result<void> init = services.run_brain_init(bins, brain);
    if (auto l = state->inner.lock()) {
      if (init) {
        (*l)->init_failed_reason.reset();
      } else {
        (*l)->init_failed_reason = init.error();
      }
    }
  } else {
    not_in_build("run_brain_init");
  }
  bool ready = false;
  if (services.start_or_restart_brain_sidecar) {
    ready = services.start_or_restart_brain_sidecar(state, bins, brain, DEFAULT_BRAIN_PORT);
  } else {
    not_in_build("start_or_restart_brain_sidecar");
  }
  std::uint16_t port = DEFAULT_BRAIN_PORT;
  if (auto l = state->inner.lock()) port = (*l)->port;
  if (ready) {
    VLOG_INFO(TARGET, "Brain sidecar ready at :{}", port);
  } else {
    VLOG_WARN(TARGET, "Brain sidecar did not become healthy (last port tried: {}) \u2014 brain UI will degrade to mock mode",
              port);
  }
}

void start_teams_sidecar_at_boot(const BootServices& services, std::shared_ptr<TeamsSidecarState> state,
                                 TeamsSidecarStart start) {
  bool started = false;
  std::uint16_t port = start.port;
  int pid = 0;
  {
    auto l = state->inner.lock();
    if (!l) {
      VLOG_WARN(TARGET, "TeamsSidecarState lock poisoned ({}) \u2014 Teams sidecar not started this session",
                l.error());
      return;
    }
    if (services.start_teams_sidecar) {
      started = services.start_teams_sidecar(**l, start);
    } else {
      not_in_build("start_teams_sidecar");
    }
    port = (*l)->port;
    if ((*l)->process) pid = (*l)->process->pid();
  }
  // The readiness wait holds no lock: `teams_health` and the exit clean-up
  // are never held up by a server that is slow to answer.
  bool healthy = false;
  if (started) {
    if (services.wait_teams_sidecar_healthy) {
      healthy = services.wait_teams_sidecar_healthy(port, pid);
    } else {
      not_in_build("wait_teams_sidecar_healthy");
    }
    // The exit clean-up came first: the program is tearing down, nothing to report.
    if (APP_SHUTTING_DOWN.load()) return;
  }
  if (healthy) {
    VLOG_INFO(TARGET, "Teams sidecar ready at :{}", port);
  } else {
    VLOG_WARN(TARGET, "Teams sidecar did not become healthy \u2014 teams capture will fail");
  }
}

namespace {

// Runs `start` after the deferral on the runtime's timer; at once when it is 0.
void after_deferral(const BootServices& services, std::uint64_t deferral_secs, std::function<void()> start) {
  if (deferral_secs == 0 || !services.after) {
    start();
    return;
  }
  services.after(std::chrono::seconds(deferral_secs), std::move(start));
}

template <class F>
std::function<void()> guarded(F f) {
  return [f = std::move(f)]() mutable { run_guarded(f); };
}

}  // namespace

void deferred_journal_retention_start(const BootServices& services, std::uint64_t deferral_secs,
                                      const AppHandle& app) {
  auto start = services.spawn_journal_retention_task;
  after_deferral(services, deferral_secs, guarded([start, app] {
                   if (start) start(app); else not_in_build("journal retention task");
                 }));
}

void deferred_worktree_sweep_start(const BootServices& services, std::uint64_t deferral_secs, const AppHandle& app) {
  auto start = services.spawn_worktree_sweep_task;
  after_deferral(services, deferral_secs, guarded([start, app] {
                   if (start) start(app); else not_in_build("worktree sweep task");
                 }));
}

void deferred_scheduler_start(const BootServices& services, std::uint64_t deferral_secs, const AppHandle& app) {
  auto start = services.spawn_scheduler_tick;
  after_deferral(services, deferral_secs, guarded([start, app] {
                   if (start) start(app); else not_in_build("agent scheduler tick");
                 }));
}

void deferred_consolidator_start(const BootServices& services, std::uint64_t deferral_secs, const AppHandle& app,
                                 std::string brain) {
  auto start = services.spawn_brain_consolidator;
  after_deferral(services, deferral_secs, guarded([start, app, brain = std::move(brain)] {
                   if (start) start(app, brain); else not_in_build("brain consolidator");
                 }));
}

}  // namespace vorn
