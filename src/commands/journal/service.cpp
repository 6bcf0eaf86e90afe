/*
 * Wraps the opening of the journal and its retention task as two services. The journal service has
 * to start first: the default `spawn` looks up the JournalState it registers, and starts no task
 * when there is none.
 */
#include "commands/journal/service.hpp"

#include "base/log.hpp"
#include "commands/journal/retention.hpp"
#include "commands/journal/store.hpp"

namespace vorn::commands::journal {

namespace {
constexpr const char* TARGET = "app_lib";
}  // namespace

Service journal_service() {
  Service s;
  s.name = "journal";
  s.start = [](ServiceContext& c) -> Result<void> {
    c.app.states().manage(open_journal(c.app));
    return {};
  };
  return s;
}

Service retention_service(std::function<void(const AppHandle&)> spawn) {
  if (!spawn) {
    spawn = [](const AppHandle& app) {
      if (auto journal = app.try_state<JournalState>()) spawn_journal_retention_task(journal);
    };
  }
  Service s;
  s.name = "journal retention task";
  s.start = [spawn = std::move(spawn)](ServiceContext& c) -> Result<void> {
    if (c.deferral_secs == 0) {
      spawn(c.app);
      VLOG_INFO(TARGET, "Journal retention scheduler started (5 min initial delay, then every 24h)");
    } else {
      // The callback may run after this function has returned, so it holds its own copies of
      // `spawn` and the app handle, not a reference to the context.
      c.after_deferral([spawn, app = c.app] { spawn(app); });
      VLOG_INFO(TARGET,
                "Journal retention scheduler deferred {}s (boot pressure High), then 5 min initial delay, then every "
                "24h",
                c.deferral_secs);
    }
    return {};
  };
  return s;
}

}  // namespace vorn::commands::journal
