#include "lib/setup_hook.hpp"

#include <memory>

#include "base/log.hpp"
#include "commands/brain/sidecar/activity.hpp"
#include "base/text/utf8.hpp"

namespace vorn {

namespace {

constexpr const char* TARGET = "app_lib";
constexpr std::uint64_t CONSOLIDATOR_INTERVAL_SECS = 1800;

void not_in_build(const char* service) {
  VLOG_DEBUG(TARGET, "{}: not part of this build; skipped", service);
}

// Steps 1 to 4: an error ends the hook.
Result<void> plugin_step(const std::function<Result<void>(const AppHandle&)>& step, const AppHandle& app,
                         const char* name) {
  if (!step) {
    not_in_build(name);
    return {};
  }
  return step(app);
}

template <class F, class... Args>
void call_or_skip(const F& f, const char* name, Args&&... args) {
  if (f) {
    f(std::forward<Args>(args)...);
  } else {
    not_in_build(name);
  }
}

std::optional<std::string> env_text(const BootServices& s, const char* name) {
  if (!s.env) return std::nullopt;
  auto v = s.env(name);
  if (!v || !utf8_valid(*v)) return std::nullopt;
  return v;
}

void export_env(const BootServices& services, const char* name, const std::filesystem::path& folder) {
  call_or_skip(services.set_child_env, "child environment overlay", std::string(name), utf8_lossy(folder.string()));
}

void log_start_mode(const AppHandle& app) {
  auto mode = app.try_state<StartupCrashStateManaged>();
  StartupCrashStateManaged m = mode ? *mode : StartupCrashStateManaged{};
  switch (m.mode) {
    case START_MODE_CLEAN:
      VLOG_INFO(TARGET, "startup crash state: clean exit last session");
      break;
    case START_MODE_RECOVERED:
      VLOG_WARN(TARGET, "startup crash state: recovered from an unclean exit last session (consecutive={})",
                m.consecutive);
      break;
    default:
      VLOG_ERROR(TARGET,
                 "startup crash state: SAFE MODE \u2014 {} unclean exits within the last 15 minutes \u2014 deferring "
                 "non-critical background subsystems regardless of measured RAM",
                 m.consecutive);
      break;
  }
}

}  // namespace

void export_app_config_dir_env(const BootServices& services, const std::filesystem::path& folder) {
  export_env(services, APP_CONFIG_DIR_ENV, folder);
}

void export_app_local_data_dir_env(const BootServices& services, const std::filesystem::path& folder) {
  export_env(services, APP_LOCAL_DATA_DIR_ENV, folder);
}

Result<SetupOutcome> setup_app(const AppHandle& app, const BootServices& given) {
  // The threads and timers started below keep their own copy of the services.
  auto services = std::make_shared<const BootServices>(given);
  const BootServices& s = *services;

  // 1-4. Plug-ins, deep links, logging.
  if (auto r = plugin_step(s.register_updater_plugin, app, "updater plug-in"); !r) return err(r.error());
  if (auto r = plugin_step(s.register_os_plugin, app, "operating-system plug-in"); !r) return err(r.error());
  if (auto r = plugin_step(s.register_deep_links, app, "deep-link registration"); !r) return err(r.error());
  if (auto r = plugin_step(s.install_logging, app, "logging plug-in"); !r) return err(r.error());

  // 5-6. What could not be logged before.
  call_or_skip(s.log_migration_report, "migration report");
  log_start_mode(app);

  // 7. Boot deferral.
  auto mode = app.try_state<StartupCrashStateManaged>();
  const bool safe_mode = mode && mode->mode == START_MODE_SAFE_MODE;
  std::optional<MemoryReading> memory;
  if (s.read_memory) memory = s.read_memory();
  const BootDeferral d = boot_deferral(safe_mode, memory);
  const std::uint64_t deferral = d.secs;
  if (safe_mode) {
    VLOG_WARN(TARGET, "Crash-loop SafeMode \u2014 deferring non-critical background subsystems by {}s regardless of "
                      "measured RAM",
              deferral);
  } else if (d.high_pressure) {
    VLOG_WARN(TARGET,
              "Boot-time system pressure High (available RAM {}MB) \u2014 deferring non-critical background "
              "subsystems by {}s so the window/webview get full headroom first",
              d.available_mb, deferral);
  }

  // 8-9. View recovery and startup watchdog.
  call_or_skip(s.install_webview_crash_restart_handler, "web view recovery handler", app);
  call_or_skip(s.spawn_startup_watchdog, "startup watchdog", app);

  // 10-11. The two folders for every child process.
  export_app_config_dir_env(s, app.paths().config);
  if (app.paths().local_data) {
    export_app_local_data_dir_env(s, *app.paths().local_data);
  } else {
    VLOG_WARN(TARGET,
              "could not resolve app local data dir \u2014 the cross-process brain sidecar single-instance guard will "
              "be unavailable this session");
  }

  // 12-13. Open projects and the journal. What registration and missions
  // ask of the brain service is in place before the first project comes in.
  call_or_skip(s.register_brain_services, "brain services", app);
  call_or_skip(s.restore_project_registry, "project registry restore", app);
  call_or_skip(s.open_journal, "journal", app);

  // 14. Journal retention.
  if (!s.spawn_journal_retention_task) {
    not_in_build("journal retention task");
  } else if (deferral == 0) {
    s.spawn_journal_retention_task(app);
    VLOG_INFO(TARGET, "Journal retention scheduler started (5 min initial delay, then every 24h)");
  } else {
    deferred_journal_retention_start(s, deferral, app);
    VLOG_INFO(TARGET,
              "Journal retention scheduler deferred {}s (boot pressure High), then 5 min initial delay, then every 24h",
              deferral);
  }

  // 15. Worktree sweep.
  if (!s.spawn_worktree_sweep_task) {
    not_in_build("worktree sweep task");
  } else if (deferral == 0) {
    s.spawn_worktree_sweep_task(app);
    VLOG_INFO(TARGET, "Worktree orphan sweep scheduler started (5 min initial delay, then every 24h)");
  } else {
    deferred_worktree_sweep_start(s, deferral, app);
    VLOG_INFO(TARGET,
              "Worktree orphan sweep scheduler deferred {}s (boot pressure High), then 5 min initial delay, then every "
              "24h",
              deferral);
  }

  // 16. Brain engine.
  std::optional<BrainBins> bins;
  std::string boot_brain;
  if (!s.resolve_brain_bins_for_app) {
    not_in_build("brain engine");
  } else {
    bins = s.resolve_brain_bins_for_app(app);
    if (s.resolve_boot_brain_path) boot_brain = s.resolve_boot_brain_path(app);
    auto brain_state = app.try_state<BrainState>();
    if (!bins) {
      if (brain_state) {
        if (auto l = brain_state->inner.lock()) (*l)->bin_missing = true;
      }
      VLOG_WARN(TARGET, "VornBrain bin not found \u2014 brain sidecar not started");
    } else if (brain_state) {
      call_or_skip(s.expose_brain_bins_env, "brain bins environment", *bins);
      // Counted from now on, so that the exit clean-up waits for it.
      auto work = std::make_shared<commands::brain::sidecar::BrainWork>();
      s.spawn_thread([services, b = *bins, boot_brain, brain_state, deferral, work]() mutable {
        brain_sidecar_boot_thread(*services, b, boot_brain, brain_state, deferral, std::move(work));
      });
    }
  }

  // 17. Teams server, only with VORN_TEAMS_ENABLED exactly "1"; never deferred.
  if (auto enabled = env_text(s, "VORN_TEAMS_ENABLED"); enabled && *enabled == "1") {
    std::optional<std::filesystem::path> script;
    if (s.resolve_teams_server_script) {
      script = s.resolve_teams_server_script();
    } else {
      not_in_build("teams server script");
    }
    if (!script) {
      VLOG_WARN(TARGET, "VORN_TEAMS_ENABLED=1 but server script not found \u2014 sidecar not started");
    } else if (auto teams = app.try_state<TeamsSidecarState>()) {
      TeamsSidecarStart start;
      start.node = bins ? bins->node : default_node_program();
      start.script = *script;
      start.data_dir = app.paths().local_data ? teams_data_dir(*app.paths().local_data) : fallback_teams_data_dir();
      start.port = DEFAULT_TEAMS_PORT;  // preferred: the start moves to a free port when it is taken
      start.auth_mode = env_text(s, "TEAMS_AUTH_MODE");
      start.jwt_secret = env_text(s, "SUPABASE_JWT_SECRET");
      s.spawn_thread([services, teams, start = std::move(start)]() mutable {
        start_teams_sidecar_at_boot(*services, teams, std::move(start));
      });
    }
  }

  // 18. Agent scheduler: the schedule is loaded now, the tick may wait.
  if (!s.load_scheduled_agents) {
    not_in_build("agent scheduler");
  } else {
    auto loaded = s.load_scheduled_agents(app);
    if (auto sched = app.try_state<SchedulerState>()) {
      if (auto l = sched->agents.lock()) {
        **l = std::move(loaded);
      } else {
        VLOG_WARN(TARGET, "scheduler_state lock poisoned ({}) \u2014 starting with an empty schedule this session",
                  l.error());
      }
    }
    if (!s.spawn_scheduler_tick) {
      not_in_build("agent scheduler tick");
    } else if (deferral == 0) {
      s.spawn_scheduler_tick(app);
      VLOG_INFO(TARGET, "Local agent scheduler started");
    } else {
      deferred_scheduler_start(s, deferral, app);
      VLOG_INFO(TARGET, "Local agent scheduler deferred {}s (boot pressure High / crash-loop SafeMode)", deferral);
    }
  }

  // 19. Pressure monitor, never deferred.
  if (!s.start_system_pressure_monitor) {
    not_in_build("system pressure monitor");
  } else {
    s.start_system_pressure_monitor(app);
    VLOG_INFO(TARGET, "System pressure monitor started (5s sampling, 2-sample debounce)");
  }

  // 20. Brain consolidator.
  if (!s.spawn_brain_consolidator) {
    not_in_build("brain consolidator");
  } else {
    std::string brain = s.resolve_boot_brain_path ? s.resolve_boot_brain_path(app) : std::string();
    if (deferral == 0) {
      s.spawn_brain_consolidator(app, brain);
      VLOG_INFO(TARGET,
                "Brain consolidator started (interval={}s, non-LLM 5-step maintenance sequence, dream-gated)",
                CONSOLIDATOR_INTERVAL_SECS);
    } else {
      deferred_consolidator_start(s, deferral, app, brain);
      VLOG_INFO(TARGET,
                "Brain consolidator deferred {}s (boot pressure High), then interval={}s (non-LLM 5-step maintenance "
                "sequence, dream-gated)",
                deferral, CONSOLIDATOR_INTERVAL_SECS);
    }
  }

  return SetupOutcome{deferral};
}

}  // namespace vorn
