/*
 * Wraps the sweep loop as a service whose start launches the loop at once, or hands the launch to
 * the context's deferral when that is not zero. Start succeeds either way, since sweep failures
 * are logged by the loop itself.
 */
#include "commands/worktree_sweep/service.hpp"

#include "base/log.hpp"
#include "commands/journal/store.hpp"
#include "commands/worktree_sweep/sweep.hpp"

namespace vorn::commands::worktree_sweep {

namespace {
constexpr const char* TARGET = "app_lib";
}  // namespace

Service sweep_service(std::function<void(const AppHandle&)> spawn) {
  if (!spawn) {
    spawn = [](const AppHandle& app) {
      if (auto journal = app.try_state<journal::JournalState>()) spawn_worktree_sweep_task(app, journal);
    };
  }
  Service s;
  s.name = "worktree sweep task";
  s.start = [spawn = std::move(spawn)](ServiceContext& c) -> Result<void> {
    if (c.deferral_secs == 0) {
      spawn(c.app);
      VLOG_INFO(TARGET, "Worktree orphan sweep scheduler started (5 min initial delay, then every 24h)");
    } else {
      // The callback holds its own copies of the spawner and the handle, so it does not rely on
      // this closure or context when it runs.
      c.after_deferral([spawn, app = c.app] { spawn(app); });
      VLOG_INFO(TARGET,
                "Worktree orphan sweep scheduler deferred {}s (boot pressure High), then 5 min initial delay, then "
                "every 24h",
                c.deferral_secs);
    }
    return {};
  };
  return s;
}

}  // namespace vorn::commands::worktree_sweep
