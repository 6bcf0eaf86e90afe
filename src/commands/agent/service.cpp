/*
 * Builds a service whose start stores the loaded agents in the shared SchedulerState before the
 * tick loop that reads them is started or deferred; a poisoned lock is only logged, and start
 * still succeeds.
 */
#include "commands/agent/service.hpp"

#include "base/log.hpp"
#include "commands/agent/scheduler.hpp"
#include "commands/agent/scheduler_run.hpp"

namespace vorn::commands::agent {

namespace {
constexpr const char* TARGET = "app_lib";
}  // namespace

Service scheduler_service(SchedulerBoot boot) {
  if (!boot.load) boot.load = [](const AppHandle& app) { return load_scheduled_agents_for_app(app); };
  if (!boot.tick) boot.tick = [](const AppHandle& app) { spawn_scheduler_tick_for_app(app); };
  Service s;
  s.name = "agent scheduler";
  s.start = [boot = std::move(boot)](ServiceContext& c) -> Result<void> {
    // Loaded before the lock is taken, so the lock is held just for the move below.
    auto loaded = boot.load(c.app);
    if (auto sched = c.app.try_state<SchedulerState>()) {
      if (auto l = sched->agents.lock()) {
        **l = std::move(loaded);
      } else {
        VLOG_WARN(TARGET, "scheduler_state lock poisoned ({}) \u2014 starting with an empty schedule this session",
                  l.error());
      }
    }
    if (c.deferral_secs == 0) {
      boot.tick(c.app);
      VLOG_INFO(TARGET, "Local agent scheduler started");
    } else {
      // The task owns copies of the tick and the app handle, as it may run once `c` is gone.
      c.after_deferral([tick = boot.tick, app = c.app] { tick(app); });
      VLOG_INFO(TARGET, "Local agent scheduler deferred {}s (boot pressure High / crash-loop SafeMode)",
                c.deferral_secs);
    }
    return {};
  };
  return s;
}

}  // namespace vorn::commands::agent
