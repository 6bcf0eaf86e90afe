// test-labels: unit
#include "lib/setup_hook.hpp"
#include "lib/boot_services.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "commands/agent/service.hpp"
#include "commands/brain/service.hpp"
#include "commands/journal/service.hpp"
#include "commands/system_pressure/service.hpp"
#include "commands/teams/service.hpp"
#include "commands/worktree_sweep/service.hpp"
#include "ipc/app.hpp"
#include "manifest/manifest.hpp"
#include "updater_service/updater.hpp"
#include "base/log.hpp"
#include "platform/process/process.hpp"
#include "base/shutdown.hpp"
#include "startup_watchdog/watchdog.hpp"
#include "support/patience.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using commands::brain::BrainBins;
using commands::teams::TeamsSidecarStart;

namespace {

constexpr std::uint64_t MB = 1024 * 1024;

// Owns a copy of the message, so it can be read after the sink call that delivered it has
// returned.
struct LogLine {
  log::Level level;
  std::string text;
};

// Captures every record at debug level and above while it lives.
class LogCapture {
 public:
  // Installing a sink hands back the one it replaces, which is kept so that the destructor can put
  // it back. The new sink holds `this`, so the capture has to stay in place while it is installed.
  LogCapture() {
    previous_ = log::install(
        [this](const log::Record& r) {
          // Services may log from threads of their own, so the sink and the readers share one
          // lock.
          std::lock_guard<std::mutex> g(mutex_);
          lines_.push_back({r.level, std::string(r.message)});
        },
        log::Level::Debug);
  }
  // The destructor body runs before the members are destroyed, so the sink is replaced while the
  // mutex and the lines still exist.
  ~LogCapture() { log::install(previous_); }
  // Returns a copy taken under the lock; has() and any_containing() then search it without holding
  // up a thread that logs.
  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }
  // Matches the whole message at exactly this level. A changed word or a different severity both
  // count as absent.
  bool has(log::Level level, const std::string& text) const {
    for (const auto& l : lines())
      if (l.level == level && l.text == text) return true;
    return false;
  }
  // Matches a fragment at every captured level, which suits checks that a subject was not
  // mentioned at all.
  bool any_containing(const std::string& part) const {
    for (const auto& l : lines())
      if (l.text.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  // Mutable because lines() is const and still has to lock.
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  log::Sink previous_;
};

// Stand-ins for every service: each records its call; the deferral timer
// and the thread start are recorded and run at once. The services that
// decide something (the start mode, the deferral, the child folders, the
// background starts, the brain engine, the teams server, the scheduler) are
// the real ones around stand-ins of what they start.
struct Harness {
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, std::uint64_t>> timers;  // what waited, how long
  // Durations the services asked the clock to sleep. They are kept apart from `calls`, and no time
  // really passes.
  std::vector<std::chrono::milliseconds> sleeps;
  // What the runtime's environment lookup answers; a name that is not in the map reads as unset.
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> child_env;
  // 8,000 MB available of 16,384 MB lies far above the 1,146 MB threshold, so by default nothing
  // is deferred.
  std::optional<MemoryReading> memory = MemoryReading{16384 * MB, 8000 * MB};
  std::optional<BrainBins> bins = BrainBins{"/usr/bin/node", "/res/vornbrain.js"};
  Result<void> brain_init{};
  std::optional<fs::path> teams_script = fs::path("/res/teams-server/main.js");
  std::optional<TeamsSidecarStart> teams_start;
  std::string pending_timer;  // name of the service whose start the next timer carries
  // These callbacks capture `this`, so a harness must not be copied or moved. Tests that need
  // another behaviour replace single members before they call services().
  commands::brain::BrainEngineBoot brain = brain_boot();
  commands::teams::TeamsBoot teams = teams_boot();

  void rec(std::string name) { calls.push_back(std::move(name)); }

  // A start that only records `call`.
  Service step(std::string name, std::string call) {
    // `name` is what the service list shows and named() looks up; `call` is what lands in `calls`.
    // The start succeeds at once.
    Service s;
    s.name = std::move(name);
    s.start = [this, call](ServiceContext&) -> Result<void> {
      rec(call);
      return {};
    };
    return s;
  }

  // The same recording for hooks that take only the application handle, such as the ticks and the
  // periodic tasks.
  std::function<void(const AppHandle&)> recorder(std::string call) {
    return [this, call](const AppHandle&) { rec(call); };
  }

  commands::brain::BrainEngineBoot brain_boot() {
    commands::brain::BrainEngineBoot b;
    // Records the lookup even when it finds nothing, so a test can tell a missing bin from a step
    // that never ran.
    b.resolve_bins = [this](const AppHandle&) {
      rec("brain-bins");
      return bins;
    };
    b.resolve_brain = [](const AppHandle&) { return std::string("/brain"); };
    b.expose_bins_env = [this](const BrainBins&) { rec("brain-env"); };
    // The folder becomes part of the recorded call, which shows that the value of resolve_brain
    // reached the init.
    b.run_init = [this](const BrainBins&, const std::string& brain_dir) {
      rec("brain-init " + brain_dir);
      return brain_init;
    };
    // Is asked for port 37990 but stores 41000 in the state. The message "ready at :41000"
    // therefore proves that the service reports the stored port and not the one it requested.
    b.start_or_restart = [this](const std::shared_ptr<BrainState>& st, const BrainBins&, const std::string&,
                                std::uint16_t port) {
      rec("brain-start " + std::to_string(port));
      (*st->inner.lock())->port = 41000;
      return true;
    };
    return b;
  }

  commands::teams::TeamsBoot teams_boot() {
    commands::teams::TeamsBoot t;
    // Takes node from the brain bins when there are any and otherwise the default program, and
    // leaves no trace in `calls`.
    t.node_program = [this](const AppHandle&) { return bins ? bins->node : commands::teams::default_node_program(); };
    t.resolve_script = [this] {
      rec("teams-script");
      return teams_script;
    };
    // Keeps a copy of the start's arguments and stores the preferred port. Returning false means
    // no server was spawned, so the service logs the "did not become healthy" warning without
    // waiting.
    t.start = [this](TeamsSidecarData& d, const TeamsSidecarStart& start) {
      rec("teams-start");
      teams_start = start;
      d.port = start.port;
      return false;
    };
    // Not reached with the start above, which reports no spawn; the test of the lock replaces
    // both.
    t.wait_healthy = [](std::uint16_t, int) { return false; };
    return t;
  }

  // The order of these entries is the order the tests expect in `calls`. The brain and teams boots
  // are handed over here, so later changes to those members are not meant to reach a list already
  // built.
  ServiceList services() {
    ServiceList l;
    l.push_back(step("updater plug-in", "updater"));
    l.push_back(step("operating-system plug-in", "os"));
    l.push_back(step("deep-link registration", "deep-links"));
    l.push_back(step(LOGGING_SERVICE, "logging"));
    l.push_back(step("migration report", "migration"));
    l.push_back(start_mode_service());
    // Has to come before the services that can be held back, because they act on the seconds it
    // settles. The "memory" entry marks the moment of the reading.
    l.push_back(boot_deferral_service([this] {
      rec("memory");
      return memory;
    }));
    l.push_back(step("web view recovery handler", "webview-recovery"));
    l.push_back(step("startup watchdog", "watchdog"));
    // Only the variable's name goes into `calls`; the value holds a path that differs from run to
    // run and is checked through `child_env`.
    l.push_back(child_env_service([this](const std::string& k, const std::string& v) {
      rec("env " + k);
      child_env[k] = v;
    }));
    l.push_back(commands::brain::project_registry_service(recorder("projects")));
    l.push_back(step("journal", "journal"));
    l.push_back(commands::journal::retention_service(recorder("retention")));
    l.push_back(commands::worktree_sweep::sweep_service(recorder("sweep")));
    l.push_back(commands::brain::brain_engine_service(brain));
    l.push_back(commands::teams::teams_server_service(teams));
    commands::agent::SchedulerBoot scheduler;
    // Loading and ticking are recorded separately because a deferral delays only the tick. The
    // single agent lets a test see that the list reached the scheduler's state.
    scheduler.load = [this](const AppHandle&) {
      rec("schedule-load");
      return std::vector<ScheduledAgent>{ScheduledAgent{"a1", "nightly", "0 3 * * *", "", "sonnet", "", {}}};
    };
    scheduler.tick = recorder("scheduler-tick");
    l.push_back(commands::agent::scheduler_service(scheduler));
    l.push_back(commands::system_pressure::monitor_service(recorder("pressure-monitor")));
    commands::brain::ConsolidatorBoot consolidator;
    // The folder shows up again in "consolidator /brain", the last recorded call of a complete
    // set-up, which tests use as the sign that the hook went on to its end.
    consolidator.resolve_brain = [](const AppHandle&) { return std::string("/brain"); };
    consolidator.spawn = [this](const AppHandle&, const std::string& brain_dir) { rec("consolidator " + brain_dir); };
    l.push_back(commands::brain::consolidator_service(consolidator));
    return l;
  }

  // Makes the whole set-up synchronous: timers fire at once, thread bodies run on the caller and
  // sleeps return immediately. When setup_app returns, everything it started through this runtime
  // is finished, so `calls` needs no lock.
  ServiceRuntime runtime() {
    ServiceRuntime r;
    r.clock = Clock{[] { return std::int64_t{0}; }, [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
    // The delay is recorded before the start runs, so "timer 90" stands directly in front of the
    // call it held back.
    r.after = [this](std::chrono::seconds delay, std::function<void()> start) {
      calls.push_back("timer " + std::to_string(delay.count()));
      start();
    };
    r.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // The brain engine's thread body runs to its end here, which is why its init and start come
    // before the teams calls in the expected order.
    r.spawn_thread = [](std::function<void()> body) { body(); };
    return r;
  }
};

// The entry of `list` named `name`.
Service& named(ServiceList& list, const std::string& name) {
  // Returns a reference into the list, so a caller can replace the start alone or the entire entry
  // while its position stays the same.
  for (auto& s : list)
    if (s.name == name) return s;
  // A service that was renamed fails the test here, before a replacement could silently miss its
  // target.
  throw std::runtime_error("no service " + name);
}

// Gives each test a folder root of its own and builds applications whose paths all lie below it.
class SetupHook : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. Removing the folder first clears
    // what an aborted run with the same id may have left.
    root_ = fs::temp_directory_path() / ("vorn-setup-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // `mode` and `count` are the start state the application reports: how the last session ended,
  // and the number that appears in the crash-state message.
  HeadlessApp make_app(std::uint32_t mode = START_MODE_CLEAN, std::uint32_t count = 0) {
    HeadlessOptions o;
    o.states.start_mode = {mode, count};
    AppPaths p;
    // The log folder is derived from this one, so it has to be set first.
    p.local_data = root_ / "local" / "com.vorn.app";
    p.config = root_ / "config" / "com.vorn.app";
    p.log = *p.local_data / "logs";
    p.resources = root_ / "res";
    o.paths = p;
    return build_headless_app(std::move(o));
  }

  fs::path root_;
};

// The figure is whole megabytes of available memory, so this text fits only a reading that
// truncates to 1145.
const std::string BOOT_PRESSURE_1145 =
    "Boot-time system pressure High (available RAM 1145MB) \u2014 deferring non-critical background subsystems by "
    "90s so the window/webview get full headroom first";
// Names no memory figure, because this deferral does not depend on the reading.
const std::string SAFE_MODE_WARNING =
    "Crash-loop SafeMode \u2014 deferring non-critical background subsystems by 90s regardless of measured RAM";

}  // namespace

TEST_F(SetupHook, StepsRunInTheirFixedOrderWithoutDeferral) {
  Harness h;
  // Without this the teams service stays silent and the two teams calls would be missing from the
  // order below.
  h.env["VORN_TEAMS_ENABLED"] = "1";
  auto app = make_app();
  LogCapture logs;
  auto r = setup_app(app.handle, h.services(), h.runtime());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->deferral_secs, 0u);
  // The start mode service leaves no entry, since it only logs; "memory" belongs to the boot
  // deferral. The preferred ports and folders are part of the recorded text and so are checked
  // along with the order.
  std::vector<std::string> expected = {
      "updater", "os", "deep-links", "logging", "migration", "memory", "webview-recovery", "watchdog",
      "env VORN_APP_CONFIG_DIR", "env VORN_APP_LOCAL_DATA_DIR", "projects", "journal", "retention", "sweep",
      "brain-bins", "brain-env", "brain-init /brain", "brain-start 37990", "teams-script", "teams-start",
      "schedule-load", "scheduler-tick", "pressure-monitor", "consolidator /brain"};
  EXPECT_EQ(h.calls, expected);
  EXPECT_TRUE(h.sleeps.empty());

  EXPECT_TRUE(logs.has(log::Level::Info, "startup crash state: clean exit last session"));
  EXPECT_TRUE(logs.has(log::Level::Info, "Journal retention scheduler started (5 min initial delay, then every 24h)"));
  EXPECT_TRUE(
      logs.has(log::Level::Info, "Worktree orphan sweep scheduler started (5 min initial delay, then every 24h)"));
  EXPECT_TRUE(logs.has(log::Level::Info, "Brain sidecar ready at :41000"));
  EXPECT_TRUE(logs.has(log::Level::Warn, "Teams sidecar did not become healthy \u2014 teams capture will fail"));
  EXPECT_TRUE(logs.has(log::Level::Info, "Local agent scheduler started"));
  EXPECT_TRUE(logs.has(log::Level::Info, "System pressure monitor started (5s sampling, 2-sample debounce)"));
  EXPECT_TRUE(logs.has(log::Level::Info,
                       "Brain consolidator started (interval=1800s, non-LLM 5-step maintenance sequence, dream-gated)"));
  // The fragment is cut short so that it matches both "deferred" and "deferring".
  EXPECT_FALSE(logs.any_containing("deferr"));

  // The folders given to every child.
  EXPECT_EQ(h.child_env["VORN_APP_CONFIG_DIR"], (root_ / "config" / "com.vorn.app").string());
  EXPECT_EQ(h.child_env["VORN_APP_LOCAL_DATA_DIR"], (root_ / "local" / "com.vorn.app").string());
  // The teams server: node of the brain bins, its own data folder, the
  // default port as the preferred one.
  ASSERT_TRUE(h.teams_start);
  EXPECT_EQ(h.teams_start->node, "/usr/bin/node");
  EXPECT_EQ(h.teams_start->data_dir, (root_ / "local" / "com.vorn.app" / "vorn" / "teams").string());
  EXPECT_EQ(h.teams_start->port, 7777);
  EXPECT_EQ((*app.handle.try_state<TeamsSidecarState>()->inner.lock())->port, 7777);
  // The schedule replaced the state's list; a successful init leaves no failure reason.
  EXPECT_EQ((*app.handle.try_state<SchedulerState>()->agents.lock())->size(), 1u);
  EXPECT_FALSE((*app.handle.try_state<BrainState>()->inner.lock())->init_failed_reason);
}

TEST_F(SetupHook, BootPressureThresholdIsSevenPercentTruncated) {
  // 16,384 MB total: the threshold is 1,146 (1,146.88 truncated).
  for (std::uint64_t available : {1145u, 1146u}) {
    Harness h;
    // With 1145 this is one byte short of 1146 MB and must still count as 1145, below the
    // threshold. With 1146 it counts as 1146, which equals the threshold and does not defer.
    h.memory = MemoryReading{16384 * MB, available * MB + (MB - 1)};  // the shift drops the remainder
    auto app = make_app();
    LogCapture logs;
    auto r = setup_app(app.handle, h.services(), h.runtime());
    ASSERT_TRUE(r);
    bool deferred = available == 1145;
    EXPECT_EQ(r->deferral_secs, deferred ? 90u : 0u) << available;
    // One expression checks both directions: the warning is present for 1145 and absent for 1146.
    EXPECT_EQ(logs.has(log::Level::Warn, BOOT_PRESSURE_1145), deferred) << available;
    EXPECT_EQ(logs.any_containing("deferr"), deferred) << available;
  }
}

TEST_F(SetupHook, DeferralHoldsBackTheFiveHeavyStartsOnly) {
  Harness h;
  h.env["VORN_TEAMS_ENABLED"] = "1";
  // One megabyte under the threshold of 1,146, so the high-pressure path is taken.
  h.memory = MemoryReading{16384 * MB, 1145 * MB};
  auto app = make_app();
  LogCapture logs;
  ASSERT_TRUE(setup_app(app.handle, h.services(), h.runtime()));
  // Each deferred start waits on a 90 s timer; the teams server and the
  // pressure monitor do not; the schedule is loaded at once.
  std::vector<std::string> expected = {
      "updater", "os", "deep-links", "logging", "migration", "memory", "webview-recovery", "watchdog",
      "env VORN_APP_CONFIG_DIR", "env VORN_APP_LOCAL_DATA_DIR", "projects", "journal",
      "timer 90", "retention", "timer 90", "sweep",
      "brain-bins", "brain-env", "brain-init /brain", "brain-start 37990", "teams-script", "teams-start",
      "schedule-load", "timer 90", "scheduler-tick", "pressure-monitor", "timer 90", "consolidator /brain"};
  // Four of the five starts sit behind a "timer 90" entry: retention, sweep, the scheduler's tick
  // and the consolidator. The brain engine is the fifth and sleeps on its own thread instead, so
  // its delay appears in `sleeps`.
  EXPECT_EQ(h.calls, expected);
  // The brain thread sleeps 90 s before its init.
  ASSERT_EQ(h.sleeps.size(), 1u);
  EXPECT_EQ(h.sleeps[0], std::chrono::seconds(90));
  EXPECT_TRUE(logs.has(log::Level::Info,
                       "Brain sidecar startup deferred 90s (boot pressure High) so the window/webview get full "
                       "headroom first"));
  EXPECT_TRUE(logs.has(log::Level::Info,
                       "Journal retention scheduler deferred 90s (boot pressure High), then 5 min initial delay, then "
                       "every 24h"));
  EXPECT_TRUE(logs.has(log::Level::Info,
                       "Worktree orphan sweep scheduler deferred 90s (boot pressure High), then 5 min initial delay, "
                       "then every 24h"));
  // The scheduler's message names both possible reasons, so the same text appears whether memory
  // or the start mode caused the delay.
  EXPECT_TRUE(logs.has(log::Level::Info, "Local agent scheduler deferred 90s (boot pressure High / crash-loop SafeMode)"));
  EXPECT_TRUE(logs.has(log::Level::Info,
                       "Brain consolidator deferred 90s (boot pressure High), then interval=1800s (non-LLM 5-step "
                       "maintenance sequence, dream-gated)"));
}

TEST_F(SetupHook, DeferredStartsWaitOnTheRealTimer) {
  // With the runtime's timer and a short stand-in deferral, the service
  // starts only once the timer fired.
  std::atomic<int> started{0};
  auto retention = commands::journal::retention_service([&](const AppHandle&) { started.fetch_add(1); });
  auto app = make_app();
  // The 1 is the deferral in seconds, given directly so that no boot deferral service is needed.
  ServiceContext context{app.handle, 1, ServiceRuntime::real()};
  // Taken before the start, so the measured span covers the whole timer.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(retention.start(context));
  // Read right after the call returns, well inside the one-second delay: the start must not have
  // run inline.
  EXPECT_EQ(started.load(), 0);
  EXPECT_TRUE(vorn::test::eventually([&] { return started.load() != 0; }));
  EXPECT_EQ(started.load(), 1);
  // Ten milliseconds under the full second, to leave room for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(990));
}

TEST_F(SetupHook, SafeModeDefersWithItsOwnWarning) {
  // Plenty of memory and far too little. The second value would trigger the pressure warning on
  // its own, so it shows that safe mode takes precedence and only one warning is logged.
  for (std::uint64_t available : {8000u, 100u}) {
    Harness h;
    h.memory = MemoryReading{16384 * MB, available * MB};
    auto app = make_app(START_MODE_SAFE_MODE, 3);
    LogCapture logs;
    auto r = setup_app(app.handle, h.services(), h.runtime());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->deferral_secs, 90u);
    EXPECT_TRUE(logs.has(log::Level::Error,
                         "startup crash state: SAFE MODE \u2014 3 unclean exits within the last 15 minutes \u2014 "
                         "deferring non-critical background subsystems regardless of measured RAM"));
    EXPECT_TRUE(logs.has(log::Level::Warn, SAFE_MODE_WARNING)) << available;
    EXPECT_FALSE(logs.any_containing("Boot-time system pressure")) << available;
  }
  // A single recovery, unlike safe mode, must not defer anything when memory is plentiful.
  Harness h;
  auto app = make_app(START_MODE_RECOVERED, 2);
  LogCapture logs;
  EXPECT_EQ(setup_app(app.handle, h.services(), h.runtime())->deferral_secs, 0u);
  EXPECT_TRUE(logs.has(log::Level::Warn,
                       "startup crash state: recovered from an unclean exit last session (consecutive=2)"));
}

TEST_F(SetupHook, PluginFailureEndsTheHook) {
  Harness h;
  auto s = h.services();
  // Replaces the third entry; the two before it have already run when it fails.
  named(s, "deep-link registration").start = [](ServiceContext&) -> Result<void> {
    return err("scheme registration failed");
  };
  auto app = make_app();
  auto r = setup_app(app.handle, s, h.runtime());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "scheme registration failed");
  // Nothing after the failing step may run, not even logging, and the error text comes back
  // unchanged.
  EXPECT_EQ(h.calls, (std::vector<std::string>{"updater", "os"}));
}

TEST_F(SetupHook, TeamsServerOnlyWithExactlyOne) {
  // Close relatives of "1": another word for yes, a leading space, a leading zero, and a variable
  // that is set but empty. None is trimmed or converted before the comparison.
  for (std::string value : {"true", " 1", "01", ""}) {
    Harness h;
    h.env["VORN_TEAMS_ENABLED"] = value;
    auto app = make_app();
    LogCapture logs;
    ASSERT_TRUE(setup_app(app.handle, h.services(), h.runtime()));
    // Looking for the script is the first thing the teams service records, so a count of zero
    // means it stopped before that.
    EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "teams-script"), 0) << value;
    EXPECT_FALSE(logs.any_containing("Teams") || logs.any_containing("TEAMS")) << value;
  }
  Harness h;
  h.env["VORN_TEAMS_ENABLED"] = "1";
  // Now the switch is on but the script is absent, which has to give a warning where the disabled
  // case gave none.
  h.teams_script.reset();
  auto app = make_app();
  LogCapture logs;
  ASSERT_TRUE(setup_app(app.handle, h.services(), h.runtime()));
  EXPECT_TRUE(logs.has(log::Level::Warn, "VORN_TEAMS_ENABLED=1 but server script not found \u2014 sidecar not started"));
  EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "teams-start"), 0);
  EXPECT_EQ(h.calls.back(), "consolidator /brain");  // the set-up went on
}

TEST_F(SetupHook, TeamsServerIsSpawnedUnderTheLockAndAwaitedWithoutIt) {
  struct Case {
    bool spawned;
    bool healthy;
  };
  // The fourth combination is left out: without a spawn the health check is not asked, so
  // "healthy" would have no meaning.
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, false}}) {
    Harness h;
    h.env["VORN_TEAMS_ENABLED"] = "1";
    auto app = make_app();
    auto teams = app.handle.try_state<TeamsSidecarState>();
    // The temporary lock ends with this statement. The address is kept only for comparison and is
    // not read through later.
    TeamsSidecarData* record = &**teams->inner.lock();
    bool same_record = false;
    bool held_during_spawn = false;
    std::thread contender;
    std::vector<std::pair<std::uint16_t, int>> waited;
    bool free_during_wait = false;
    // Has to be replaced before services() is called further down, since that call hands the teams
    // boot over.
    h.teams.start = [&](TeamsSidecarData& d, const TeamsSidecarStart& start) {
      same_record = &d == record;
      // Another thread that wants the state waits until the spawn is over.
      auto got = std::make_shared<std::atomic<bool>>(false);
      // Started inside the spawn and joined only after setup_app. Joining it here would hang,
      // because it waits for the lock that the caller holds until this function returns.
      contender = std::thread([teams, got] {
        auto l = teams->inner.lock();
        got->store(true);
      });
      // Long enough for the contender to get the lock if it were free; without the pause, `got`
      // could be false merely because the thread had not run yet.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      held_during_spawn = !got->load();
      // The preferred port was taken: the server listens on another one.
      d.port = static_cast<std::uint16_t>(start.port + 1);
      return c.spawned;
    };
    h.teams.wait_healthy = [&](std::uint16_t port, int server_pid) {
      waited.emplace_back(port, server_pid);
      // Nobody holds the state while the server is awaited.
      std::thread other([&] { free_during_wait = static_cast<bool>(teams->inner.lock()); });
      other.join();
      return c.healthy;
    };
    LogCapture logs;
    ASSERT_TRUE(setup_app(app.handle, h.services(), h.runtime()));
    // The contender can finish now that the spawn has released the lock, and a thread must be
    // joined before its object is destroyed.
    contender.join();
    EXPECT_TRUE(same_record);
    EXPECT_TRUE(held_during_spawn);
    // The port the start stored; no child was recorded by this stand-in.
    using Waits = std::vector<std::pair<std::uint16_t, int>>;
    // A failed spawn must not lead to a wait, so the list is empty in that case.
    EXPECT_EQ(waited, (c.spawned ? Waits{{7778, 0}} : Waits{}));
    EXPECT_EQ(free_during_wait, c.spawned);
    EXPECT_EQ(logs.has(log::Level::Info, "Teams sidecar ready at :7778"), c.healthy);
    // The same warning covers both failures: a server that did not start and one that started but
    // did not answer.
    EXPECT_EQ(logs.has(log::Level::Warn, "Teams sidecar did not become healthy \u2014 teams capture will fail"),
              !c.healthy);
  }
}

TEST_F(SetupHook, NoBrainBinsMarksThemMissingAndTeamsUsesNode) {
  Harness h;
  // Affects two services at once: the brain engine reports the bins as missing, and the teams
  // server falls back to the default node program.
  h.bins.reset();
  h.env["VORN_TEAMS_ENABLED"] = "1";
  h.env["TEAMS_AUTH_MODE"] = "jwt";
  h.env["SUPABASE_JWT_SECRET"] = std::string("\xff", 1);  // not valid text: absent
  auto app = make_app();
  LogCapture logs;
  ASSERT_TRUE(setup_app(app.handle, h.services(), h.runtime()));
  EXPECT_TRUE((*app.handle.try_state<BrainState>()->inner.lock())->bin_missing);
  EXPECT_TRUE(logs.has(log::Level::Warn, "VornBrain bin not found \u2014 brain sidecar not started"));
  // The engine stops after the failed lookup, before any init.
  EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "brain-init /brain"), 0);
  ASSERT_TRUE(h.teams_start);
  EXPECT_EQ(h.teams_start->node, "node");
  EXPECT_EQ(h.teams_start->auth_mode, std::optional<std::string>("jwt"));
  // An unreadable secret is treated as unset, while the auth mode beside it is still passed on.
  EXPECT_FALSE(h.teams_start->jwt_secret);
}

TEST_F(SetupHook, FailedBrainInitIsRecordedAndTheEngineStillStarts) {
  Harness h;
  // An init that fails is not fatal: the reason is kept in the state for later readers and the
  // start goes ahead.
  h.brain_init = err("brain init failed: exit 2");
  auto app = make_app();
  LogCapture logs;
  ASSERT_TRUE(setup_app(app.handle, h.services(), h.runtime()));
  EXPECT_EQ((*app.handle.try_state<BrainState>()->inner.lock())->init_failed_reason,
            std::optional<std::string>("brain init failed: exit 2"));
  EXPECT_TRUE(logs.has(log::Level::Info, "Brain sidecar ready at :41000"));
}

TEST_F(SetupHook, BrainEngineStartsAfterTheFirstPageAndNotOnceTheExitBegan) {
  Harness h;
  bool exit_meanwhile = false;
  // Sets the wait first and builds the list afterwards, so each call gives services that carry it.
  // Both halves of the test use it and differ only in `exit_meanwhile`.
  auto with_wait = [&] {
    h.brain.wait_first_page = [&] {
      h.calls.push_back("first-page");
      // Raising the flag inside the wait imitates an exit that begins while the engine is still
      // waiting for the page.
      if (exit_meanwhile) APP_SHUTTING_DOWN.store(true);
    };
    return h.services();
  };
  auto app = make_app();
  ASSERT_TRUE(setup_app(app.handle, with_wait(), h.runtime()));
  // A call that was not recorded gives the size of the vector as its position, which is why the
  // next line checks that "first-page" was found at all.
  auto at = [&](const std::string& call) { return std::find(h.calls.begin(), h.calls.end(), call) - h.calls.begin(); };
  ASSERT_LT(at("first-page"), static_cast<std::ptrdiff_t>(h.calls.size()));
  // Adjacent positions show that the wait comes directly before the init and the init directly
  // before the start.
  EXPECT_EQ(at("first-page") + 1, at("brain-init /brain"));
  EXPECT_EQ(at("brain-init /brain") + 1, at("brain-start 37990"));

  h.calls.clear();
  exit_meanwhile = true;
  auto second = make_app();
  ASSERT_TRUE(setup_app(second.handle, with_wait(), h.runtime()));
  // The flag belongs to the whole process, so it is cleared before any check can end the test
  // early.
  APP_SHUTTING_DOWN.store(false);
  // Shows that the wait was reached; the missing init and start below then come from the exit
  // check that follows it.
  EXPECT_NE(std::count(h.calls.begin(), h.calls.end(), "first-page"), 0);
  EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "brain-init /brain"), 0);
  EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "brain-start 37990"), 0);
}

TEST(WaitForMainPageLoad, EndsAtTheLoadTheExitOrTheLimit) {
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> after_sleep;
  // The time stays at 0 for good, so the limit can only be reached by adding up the sleeps. Each
  // sleep returns at once and then runs `after_sleep`, where a test changes a flag in the middle
  // of the wait.
  Clock clock{[] { return std::int64_t{0}; }, [&](std::chrono::milliseconds d) {
                sleeps.push_back(d);
                if (after_sleep) after_sleep();
              }};
  // The total is compared instead of the count, so the first case does not depend on the length of
  // a single step.
  auto waited = [&] {
    std::chrono::milliseconds sum{0};
    for (auto d : sleeps) sum += d;
    return sum;
  };

  // Nothing happens: the limit ends it.
  wait_for_main_page_load(std::chrono::milliseconds(1000), clock);
  EXPECT_EQ(waited(), std::chrono::milliseconds(1000));

  // The page loads while it waits.
  sleeps.clear();
  // The flag goes up during the third sleep. A count that stays at three shows it is looked at
  // again before another sleep begins.
  after_sleep = [&] {
    if (sleeps.size() == 3) startup_watchdog::MAIN_WEBVIEW_LOADED.store(true);
  };
  wait_for_main_page_load(std::chrono::milliseconds(10000), clock);
  EXPECT_EQ(sleeps.size(), 3u);
  // Already loaded: no wait at all.
  sleeps.clear();
  // The load flag is still set from the case before, so the function has to look at it before its
  // first sleep.
  wait_for_main_page_load(std::chrono::milliseconds(10000), clock);
  EXPECT_TRUE(sleeps.empty());
  // Cleared so that the next case, and other tests in this process, start with a page that has not
  // loaded.
  startup_watchdog::MAIN_WEBVIEW_LOADED.store(false);

  // The exit begins while it waits.
  sleeps.clear();
  // The exit flag ends the wait the same way, here after the second of many possible sleeps.
  after_sleep = [&] {
    if (sleeps.size() == 2) APP_SHUTTING_DOWN.store(true);
  };
  wait_for_main_page_load(std::chrono::milliseconds(10000), clock);
  APP_SHUTTING_DOWN.store(false);
  EXPECT_EQ(sleeps.size(), 2u);
}

TEST_F(SetupHook, TeamsDataFolderFallsBackWithoutLocalData) {
  Harness h;
  h.env["VORN_TEAMS_ENABLED"] = "1";
  HeadlessOptions o;
  // `local_data` is left unset on purpose, as on a system where that folder cannot be resolved.
  AppPaths p;
  p.config = root_ / "config";
  p.log = root_ / "logs";
  o.paths = p;
  auto app = build_headless_app(std::move(o));
  LogCapture logs;
  ASSERT_TRUE(setup_app(app.handle, h.services(), h.runtime()));
  ASSERT_TRUE(h.teams_start);
  EXPECT_EQ(h.teams_start->data_dir, "/tmp/vorn-teams");
  // The variable is left out altogether; children do not receive an empty value.
  EXPECT_FALSE(h.child_env.count("VORN_APP_LOCAL_DATA_DIR"));
  EXPECT_TRUE(logs.has(log::Level::Warn,
                       "could not resolve app local data dir \u2014 the cross-process brain sidecar single-instance "
                       "guard will be unavailable this session"));
}

TEST_F(SetupHook, PoisonedSchedulerStateStartsEmpty) {
  Harness h;
  auto app = make_app();
  auto sched = app.handle.try_state<SchedulerState>();
  // The exception leaves the block while the lock is held, so unwinding releases it during a
  // failure and marks the state as poisoned. Catching it keeps the test itself going.
  try {
    auto l = sched->agents.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::exception&) {
  }
  LogCapture logs;
  ASSERT_TRUE(setup_app(app.handle, h.services(), h.runtime()));
  EXPECT_TRUE(logs.has(log::Level::Warn,
                       "scheduler_state lock poisoned (poisoned lock: another task failed inside) \u2014 starting "
                       "with an empty schedule this session"));
  // The set-up reached its last service, so a poisoned schedule costs only the schedule.
  EXPECT_EQ(h.calls.back(), "consolidator /brain");
}

TEST_F(SetupHook, ChildStartedAfterSetUpSeesBothFolders) {
  // The real environment overlay of the process layer, and a real child.
  Harness h;
  auto s = h.services();
  // Replaces the entire entry, so the variables go to the process layer and nothing is written to
  // `child_env`.
  named(s, "child environment") = child_env_service();
  auto app = make_app();
  ASSERT_TRUE(setup_app(app.handle, s, h.runtime()));
  // This program prints its environment as one NAME=value line for each variable, which makes the
  // inherited values visible.
  auto out = platform::run_and_collect(platform::SpawnOptions{.argv = {"/usr/bin/env"}});
  ASSERT_TRUE(out) << out.error();
  // The line break at the end makes the value match to its last character; a longer path would not
  // pass.
  EXPECT_NE(out->stdout_bytes.find("VORN_APP_CONFIG_DIR=" + (root_ / "config" / "com.vorn.app").string() + "\n"),
            std::string::npos);
  EXPECT_NE(
      out->stdout_bytes.find("VORN_APP_LOCAL_DATA_DIR=" + (root_ / "local" / "com.vorn.app").string() + "\n"),
      std::string::npos);
  // Our own environment was not touched.
  EXPECT_EQ(std::getenv("VORN_APP_CONFIG_DIR"), nullptr);
}

TEST_F(SetupHook, UpdaterStepRegistersTheBuildsUpdaterSettings) {
  // This build's updater step in place of the stand-in.
  Harness h;
  auto s = h.services();
  named(s, "updater plug-in") = updater_service::updater_plugin_service();
  auto app = make_app();
  ASSERT_TRUE(setup_app(app.handle, s, h.runtime()));
  // The settings can be read back from the application only if the step registered them as a
  // state.
  auto plugin = app.handle.try_state<updater_service::UpdaterPluginState>();
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->settings.endpoints, std::vector<std::string>{std::string(manifest::updater_endpoint())});
  // The real step records no call, so the list now begins with the second service.
  EXPECT_EQ(h.calls.front(), "os");
}

TEST(BootServicesDefaults, MemoryReadingAndHelpers) {
  // Reads the machine the test runs on, so only relations that hold everywhere are checked.
  auto m = read_physical_memory();
  ASSERT_TRUE(m);
  EXPECT_GT(m->total_bytes, 0u);
  EXPECT_LE(m->available_bytes, m->total_bytes);
  EXPECT_EQ(commands::teams::default_node_program(), "node");
  EXPECT_EQ(commands::teams::fallback_teams_data_dir(), "/tmp/vorn-teams");
  EXPECT_EQ(commands::teams::teams_data_dir(fs::path("/d/com.vorn.app")), "/d/com.vorn.app/vorn/teams");
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD.
  // The folder therefore stays usable as text.
  EXPECT_EQ(commands::teams::teams_data_dir(fs::path(std::string("/d/\xff"))), "/d/\xEF\xBF\xBD/vorn/teams");
  // Without a reading there is no evidence of pressure and so no deferral on that ground; safe
  // mode, the first argument, still defers on the next line.
  EXPECT_FALSE(boot_deferral(false, std::nullopt).high_pressure);
  EXPECT_EQ(boot_deferral(true, std::nullopt).secs, 90u);
}

TEST(BootServiceList, ThisBuildsServicesStartAndStopInTheirFixedOrder) {
  // Starts are read from front to back and stops from back to front, because clean-up runs against
  // the list order. An entry may have only one of the two, and those without the wanted one are
  // skipped.
  auto names = [](const ServiceList& list, bool starts) {
    std::vector<std::string> out;
    if (starts) {
      for (const auto& s : list)
        if (s.start) out.push_back(s.name);
    } else {
      for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (it->stop) out.push_back(it->name);
    }
    return out;
  };
  auto list = boot_service_list(BootOptions{});
  // Only names are compared and no service is started, so the real list can be checked without its
  // effects.
  EXPECT_EQ(names(list, true),
            (std::vector<std::string>{"updater plug-in", "deep-link registration", "logging plug-in",
                                      "migration report", "start mode", "boot deferral", "web view recovery handler",
                                      "startup watchdog", "child environment", "brain services",
                                      "project registry restore", "journal", "journal retention task",
                                      "worktree sweep task", "brain engine", "teams sidecar", "agent scheduler",
                                      "system pressure monitor", "brain consolidator"}));
  // The exit clean-up's order: the children first, the language servers last.
  EXPECT_EQ(names(list, false),
            (std::vector<std::string>{"terminal sessions", "agent and chat processes", "maintenance processes",
                                      "brain sidecar", "teams sidecar", "MCP servers", "automation browser",
                                      "CDP relay", "language servers"}));
  // A program that the "vorn" links should not open leaves the registration out.
  BootOptions no_scheme;
  no_scheme.register_url_scheme = false;
  auto without = names(boot_service_list(no_scheme), true);
  EXPECT_EQ(std::count(without.begin(), without.end(), "deep-link registration"), 0);
  // Exactly one entry fewer: the option removes the registration and leaves the others alone.
  EXPECT_EQ(without.size(), names(list, true).size() - 1);
}
