/*
 * Builds the services through which the application starts and stops the brain: each function
 * returns a Service with a start or a stop closure. The engine's slow start runs on a thread of
 * its own, so its start closure returns at once. That thread holds a BrainWork while it works and
 * gives it up while it waits, which tells the exit clean-up whether to wait for it. Operations the
 * caller leaves empty are filled with the real ones.
 */
#include "commands/brain/service.hpp"

#include "base/log.hpp"
#include "base/shutdown.hpp"
#include "commands/brain/activity_state.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "commands/brain/config/project_registry.hpp"
#include "commands/brain/knowledge/consolidation.hpp"
#include "commands/brain/seed/auto_index.hpp"
#include "commands/brain/sidecar/init.hpp"
#include "commands/brain/sidecar/process.hpp"
#include "commands/brain/sidecar/services.hpp"
#include "commands/brain/sidecar/state.hpp"

namespace vorn::commands::brain {

namespace {

constexpr const char* TARGET = "app_lib";
// Appears in the log texts alone; changing it here does not change how often the consolidator
// runs.
constexpr std::uint64_t CONSOLIDATOR_INTERVAL_SECS = 1800;

// Only empty operations are filled, so a caller can replace one and keep the rest.
// `wait_first_page` is left as given, since an empty one means there is no wait.
BrainEngineBoot with_real_operations(BrainEngineBoot b) {
  if (!b.resolve_bins) b.resolve_bins = config::resolve_brain_bins_for_app;
  if (!b.resolve_brain) b.resolve_brain = config::resolve_boot_brain_path;
  if (!b.expose_bins_env) b.expose_bins_env = config::expose_brain_bins_env;
  if (!b.run_init) {
    b.run_init = [](const BrainBins& bins, const std::string& brain) { return sidecar::run_brain_init(bins, brain); };
  }
  if (!b.start_or_restart) {
    b.start_or_restart = [](const std::shared_ptr<BrainState>& state, const BrainBins& bins, const std::string& brain,
                            std::uint16_t preferred_port) {
      return sidecar::start_or_restart_brain_sidecar(*state, bins, brain, preferred_port);
    };
  }
  return b;
}

}  // namespace

Service brain_services_service() {
  Service s;
  s.name = "brain services";
  s.start = [](ServiceContext& c) -> Result<void> {
    sidecar::register_brain_services(c.app);
    return {};
  };
  return s;
}

Service project_registry_service(std::function<void(const AppHandle&)> restore) {
  // Calling an empty std::function throws, so the default is put in before the closure takes it
  // over.
  if (!restore) restore = [](const AppHandle& app) { config::restore_project_registry(app); };
  Service s;
  s.name = "project registry restore";
  s.start = [restore = std::move(restore)](ServiceContext& c) -> Result<void> {
    restore(c.app);
    return {};
  };
  return s;
}

// Waits first, then initialises the brain, records the outcome and starts the engine. A failed
// initialisation is recorded but does not prevent the start.
void brain_sidecar_boot_thread(const BrainEngineBoot& boot, const Clock& clock, BrainBins bins, std::string brain,
                               std::shared_ptr<BrainState> state, std::uint64_t deferral_secs,
                               std::shared_ptr<sidecar::BrainWork> counted) {
  if (deferral_secs != 0) {
    VLOG_INFO(TARGET,
              "Brain sidecar startup deferred {}s (boot pressure High) so the window/webview get full headroom first",
              deferral_secs);
    // Given up before the sleep, or an exit would have to wait out the whole deferral.
    counted.reset();
    clock.sleep(std::chrono::seconds(deferral_secs));
    // Counted again before the shutdown flag is read. In the reverse order an exit could begin
    // between the two steps and miss this thread.
    counted = std::make_shared<sidecar::BrainWork>();
    // Woken after the exit clean-up began: it already waited for us.
    if (APP_SHUTTING_DOWN.load()) return;
  }
  if (boot.wait_first_page) {
    // Not counted while it waits: an exit meanwhile need not wait for it.
    counted.reset();
    // Runs after any deferral, so the two waits add up; the same hand-back and shutdown check
    // surround it.
    boot.wait_first_page();
    counted = std::make_shared<sidecar::BrainWork>();
    if (APP_SHUTTING_DOWN.load()) return;
  }
  Result<void> init = boot.run_init(bins, brain);
  // Locked only after the initialisation has finished, so nobody waits on the state while the
  // engine runs. Success clears a reason left by an earlier failure.
  if (auto l = state->inner.lock()) {
    if (init) {
      (*l)->init_failed_reason.reset();
    } else {
      (*l)->init_failed_reason = init.error();
    }
  }
  const bool ready = boot.start_or_restart(state, bins, brain, DEFAULT_BRAIN_PORT);
  // The engine may have ended up on a port other than the preferred one, so the log takes it from
  // the state; the default remains if the lock cannot be had.
  std::uint16_t port = DEFAULT_BRAIN_PORT;
  if (auto l = state->inner.lock()) port = (*l)->port;
  if (ready) {
    VLOG_INFO(TARGET, "Brain sidecar ready at :{}", port);
  } else {
    VLOG_WARN(TARGET, "Brain sidecar did not become healthy (last port tried: {}) \u2014 brain UI will degrade to mock mode",
              port);
  }
}

Service brain_engine_service(BrainEngineBoot given) {
  // Shared and constant, because both the start closure and the boot thread use it, and the thread
  // may outlive the service object.
  auto boot = std::make_shared<const BrainEngineBoot>(with_real_operations(std::move(given)));
  Service s;
  s.name = "brain engine";
  s.start = [boot](ServiceContext& c) -> Result<void> {
    std::optional<BrainBins> bins = boot->resolve_bins(c.app);
    std::string brain = boot->resolve_brain(c.app);
    auto brain_state = c.app.try_state<BrainState>();
    // Missing binaries are marked in the state and logged; without a BrainState nothing is
    // started. Start reports success in either case, so the application's boot goes on without the
    // engine.
    if (!bins) {
      if (brain_state) {
        if (auto l = brain_state->inner.lock()) (*l)->bin_missing = true;
      }
      VLOG_WARN(TARGET, "VornBrain bin not found \u2014 brain sidecar not started");
    } else if (brain_state) {
      // Runs before the thread is spawned, so initialisation and engine start both come after it.
      boot->expose_bins_env(*bins);
      // Counted from now on, so that the exit clean-up waits for it.
      auto work = std::make_shared<sidecar::BrainWork>();
      // Captured by value, because the thread goes on after this call and its context reference
      // have ended. `mutable` lets the body move `work` out; a share left in the closure would
      // keep the work counted through both waits.
      c.runtime.spawn_thread([boot, clock = c.runtime.clock, b = *bins, brain, brain_state,
                              deferral = c.deferral_secs, work]() mutable {
        brain_sidecar_boot_thread(*boot, clock, b, brain, brain_state, deferral, std::move(work));
      });
    }
    return {};
  };
  return s;
}

Service consolidator_service(ConsolidatorBoot boot) {
  if (!boot.resolve_brain) boot.resolve_brain = config::resolve_boot_brain_path;
  if (!boot.spawn) {
    boot.spawn = [](const AppHandle& app, const std::string& brain) {
      auto env = knowledge::ConsolidatorEnv::real();
      // Resolves the path afresh at each call, whereas `brain` is the path found at boot.
      env.current_brain = [app] { return config::resolve_boot_brain_path(app); };
      knowledge::spawn_brain_consolidator(brain,
                                          {app.try_state<MaintenancePidState>(), app.try_state<SystemPressureState>(),
                                           app.try_state<MissionsActiveState>(), brain_activity(app)},
                                          std::move(env));
    };
  }
  Service s;
  s.name = "brain consolidator";
  s.start = [boot = std::move(boot)](ServiceContext& c) -> Result<void> {
    std::string brain = boot.resolve_brain(c.app);
    // No deferral means the consolidator starts right here, within the service's start.
    if (c.deferral_secs == 0) {
      boot.spawn(c.app, brain);
      VLOG_INFO(TARGET, "Brain consolidator started (interval={}s, non-LLM 5-step maintenance sequence, dream-gated)",
                CONSOLIDATOR_INTERVAL_SECS);
    } else {
      // The closure holds copies of the spawn operation, the app handle and the path, since it
      // runs after this start has returned.
      c.after_deferral([spawn = boot.spawn, app = c.app, brain] { spawn(app, brain); });
      VLOG_INFO(TARGET,
                "Brain consolidator deferred {}s (boot pressure High), then interval={}s (non-LLM 5-step maintenance "
                "sequence, dream-gated)",
                c.deferral_secs, CONSOLIDATOR_INTERVAL_SECS);
    }
    return {};
  };
  return s;
}

Service brain_sidecar_exit_service() {
  Service s;
  s.name = "brain sidecar";
  s.stop = [](const AppHandle& app) {
    // An indexing run in the background leaves no engine run behind.
    seed::end_auto_index_for_exit(app);
    // Comes after the indexing has ended, so that the indexing cannot use the engine while it is
    // being shut down.
    if (auto state = app.try_state<BrainState>()) sidecar::shutdown_brain_sidecar_on_exit(*state);
  };
  return s;
}

Service maintenance_exit_service() {
  Service s;
  s.name = "maintenance processes";
  s.stop = [](const AppHandle& app) {
    // Reaches the runs recorded in this state, the post-seed steps among them; without the state
    // there is nothing to end.
    if (auto state = app.try_state<MaintenancePidState>()) knowledge::kill_tracked_maintenance_pids(*state);
  };
  return s;
}

}  // namespace vorn::commands::brain
