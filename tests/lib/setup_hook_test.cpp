// test-labels: unit
#include "lib/setup_hook.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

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

namespace {

constexpr std::uint64_t MB = 1024 * 1024;

struct LogLine {
  log::Level level;
  std::string text;
};

// Captures every record at debug level and above while it lives.
class LogCapture {
 public:
  LogCapture() {
    previous_ = log::install(
        [this](const log::Record& r) {
          std::lock_guard<std::mutex> g(mutex_);
          lines_.push_back({r.level, std::string(r.message)});
        },
        log::Level::Debug);
  }
  ~LogCapture() { log::install(previous_); }
  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }
  bool has(log::Level level, const std::string& text) const {
    for (const auto& l : lines())
      if (l.level == level && l.text == text) return true;
    return false;
  }
  bool any_containing(const std::string& part) const {
    for (const auto& l : lines())
      if (l.text.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  log::Sink previous_;
};

// Stand-ins for every service: each records its call; the deferral timer
// and the thread start are recorded and run at once.
struct Harness {
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, std::uint64_t>> timers;  // what waited, how long
  std::vector<std::chrono::milliseconds> sleeps;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> child_env;
  std::optional<MemoryReading> memory = MemoryReading{16384 * MB, 8000 * MB};
  std::optional<BrainBins> bins = BrainBins{"/usr/bin/node", "/res/vornbrain.js"};
  Result<void> brain_init{};
  std::optional<fs::path> teams_script = fs::path("/res/teams-server/main.js");
  std::optional<TeamsSidecarStart> teams_start;
  std::string pending_timer;  // name of the service whose start the next timer carries

  BootServices services() {
    BootServices s;
    auto rec = [this](std::string name) { calls.push_back(std::move(name)); };
    auto ok_step = [this, rec](std::string name) {
      return [rec, name](const AppHandle&) -> Result<void> {
        rec(name);
        return {};
      };
    };
    s.register_updater_plugin = ok_step("updater");
    s.register_os_plugin = ok_step("os");
    s.register_deep_links = ok_step("deep-links");
    s.install_logging = ok_step("logging");
    s.log_migration_report = [rec] { rec("migration"); };
    s.read_memory = [this, rec] {
      rec("memory");
      return memory;
    };
    s.install_webview_crash_restart_handler = [rec](const AppHandle&) { rec("webview-recovery"); };
    s.spawn_startup_watchdog = [rec](const AppHandle&) { rec("watchdog"); };
    s.set_child_env = [this, rec](const std::string& k, const std::string& v) {
      rec("env " + k);
      child_env[k] = v;
    };
    s.restore_project_registry = [rec](const AppHandle&) { rec("projects"); };
    s.open_journal = [rec](const AppHandle&) { rec("journal"); };
    s.spawn_journal_retention_task = [rec](const AppHandle&) { rec("retention"); };
    s.spawn_worktree_sweep_task = [rec](const AppHandle&) { rec("sweep"); };
    s.resolve_brain_bins_for_app = [this, rec](const AppHandle&) {
      rec("brain-bins");
      return bins;
    };
    s.resolve_boot_brain_path = [](const AppHandle&) { return std::string("/brain"); };
    s.expose_brain_bins_env = [rec](const BrainBins&) { rec("brain-env"); };
    s.run_brain_init = [this, rec](const BrainBins&, const std::string& brain) {
      rec("brain-init " + brain);
      return brain_init;
    };
    s.start_or_restart_brain_sidecar = [rec](const std::shared_ptr<BrainState>& st, const BrainBins&,
                                             const std::string&, std::uint16_t port) {
      rec("brain-start " + std::to_string(port));
      (*st->inner.lock())->port = 41000;
      return true;
    };
    s.resolve_teams_server_script = [this, rec] {
      rec("teams-script");
      return teams_script;
    };
    s.start_teams_sidecar = [this, rec](TeamsSidecarData& d, const TeamsSidecarStart& start) {
      rec("teams-start");
      teams_start = start;
      d.port = start.port;
      return false;
    };
    s.load_scheduled_agents = [rec](const AppHandle&) {
      rec("schedule-load");
      return std::vector<ScheduledAgent>{ScheduledAgent{"a1", "nightly", "0 3 * * *", "", "sonnet", "", {}}};
    };
    s.spawn_scheduler_tick = [rec](const AppHandle&) { rec("scheduler-tick"); };
    s.start_system_pressure_monitor = [rec](const AppHandle&) { rec("pressure-monitor"); };
    s.spawn_brain_consolidator = [rec](const AppHandle&, const std::string& brain) { rec("consolidator " + brain); };
    s.clock = Clock{[] { return std::int64_t{0}; }, [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
    s.after = [this](std::chrono::seconds delay, std::function<void()> start) {
      calls.push_back("timer " + std::to_string(delay.count()));
      start();
    };
    s.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.spawn_thread = [](std::function<void()> body) { body(); };
    return s;
  }
};

class SetupHook : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vorn-setup-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  HeadlessApp make_app(std::uint32_t mode = START_MODE_CLEAN, std::uint32_t count = 0) {
    HeadlessOptions o;
    o.states.start_mode = {mode, count};
    AppPaths p;
    p.local_data = root_ / "local" / "com.vorn.app";
    p.config = root_ / "config" / "com.vorn.app";
    p.log = *p.local_data / "logs";
    p.resources = root_ / "res";
    o.paths = p;
    return build_headless_app(std::move(o));
  }

  fs::path root_;
};

const std::string BOOT_PRESSURE_1145 =
    "Boot-time system pressure High (available RAM 1145MB) \u2014 deferring non-critical background subsystems by "
    "90s so the window/webview get full headroom first";
const std::string SAFE_MODE_WARNING =
    "Crash-loop SafeMode \u2014 deferring non-critical background subsystems by 90s regardless of measured RAM";

}  // namespace

TEST_F(SetupHook, StepsRunInTheirFixedOrderWithoutDeferral) {
  Harness h;
  h.env["VORN_TEAMS_ENABLED"] = "1";
  auto app = make_app();
  LogCapture logs;
  auto r = setup_app(app.handle, h.services());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->deferral_secs, 0u);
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
    h.memory = MemoryReading{16384 * MB, available * MB + (MB - 1)};  // the shift drops the remainder
    auto app = make_app();
    LogCapture logs;
    auto r = setup_app(app.handle, h.services());
    ASSERT_TRUE(r);
    bool deferred = available == 1145;
    EXPECT_EQ(r->deferral_secs, deferred ? 90u : 0u) << available;
    EXPECT_EQ(logs.has(log::Level::Warn, BOOT_PRESSURE_1145), deferred) << available;
    EXPECT_EQ(logs.any_containing("deferr"), deferred) << available;
  }
}

TEST_F(SetupHook, DeferralHoldsBackTheFiveHeavyStartsOnly) {
  Harness h;
  h.env["VORN_TEAMS_ENABLED"] = "1";
  h.memory = MemoryReading{16384 * MB, 1145 * MB};
  auto app = make_app();
  LogCapture logs;
  ASSERT_TRUE(setup_app(app.handle, h.services()));
  // Each deferred start waits on a 90 s timer; the teams server and the
  // pressure monitor do not; the schedule is loaded at once.
  std::vector<std::string> expected = {
      "updater", "os", "deep-links", "logging", "migration", "memory", "webview-recovery", "watchdog",
      "env VORN_APP_CONFIG_DIR", "env VORN_APP_LOCAL_DATA_DIR", "projects", "journal",
      "timer 90", "retention", "timer 90", "sweep",
      "brain-bins", "brain-env", "brain-init /brain", "brain-start 37990", "teams-script", "teams-start",
      "schedule-load", "timer 90", "scheduler-tick", "pressure-monitor", "timer 90", "consolidator /brain"};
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
  EXPECT_TRUE(logs.has(log::Level::Info, "Local agent scheduler deferred 90s (boot pressure High / crash-loop SafeMode)"));
  EXPECT_TRUE(logs.has(log::Level::Info,
                       "Brain consolidator deferred 90s (boot pressure High), then interval=1800s (non-LLM 5-step "
                       "maintenance sequence, dream-gated)"));
}

TEST_F(SetupHook, DeferredStartsWaitOnTheRealTimer) {
  // With the runtime's timer and a short stand-in deferral, the service
  // starts only once the timer fired.
  Harness h;
  auto s = h.services();
  s.after = BootServices::defaults().after;
  std::atomic<int> started{0};
  s.spawn_journal_retention_task = [&](const AppHandle&) { started.fetch_add(1); };
  auto app = make_app();
  auto t0 = std::chrono::steady_clock::now();
  deferred_journal_retention_start(s, 1, app.handle);
  EXPECT_EQ(started.load(), 0);
  EXPECT_TRUE(vorn::test::eventually([&] { return started.load() != 0; }));
  EXPECT_EQ(started.load(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(990));
}

TEST_F(SetupHook, SafeModeDefersWithItsOwnWarning) {
  for (std::uint64_t available : {8000u, 100u}) {
    Harness h;
    h.memory = MemoryReading{16384 * MB, available * MB};
    auto app = make_app(START_MODE_SAFE_MODE, 3);
    LogCapture logs;
    auto r = setup_app(app.handle, h.services());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->deferral_secs, 90u);
    EXPECT_TRUE(logs.has(log::Level::Error,
                         "startup crash state: SAFE MODE \u2014 3 unclean exits within the last 15 minutes \u2014 "
                         "deferring non-critical background subsystems regardless of measured RAM"));
    EXPECT_TRUE(logs.has(log::Level::Warn, SAFE_MODE_WARNING)) << available;
    EXPECT_FALSE(logs.any_containing("Boot-time system pressure")) << available;
  }
  Harness h;
  auto app = make_app(START_MODE_RECOVERED, 2);
  LogCapture logs;
  EXPECT_EQ(setup_app(app.handle, h.services())->deferral_secs, 0u);
  EXPECT_TRUE(logs.has(log::Level::Warn,
                       "startup crash state: recovered from an unclean exit last session (consecutive=2)"));
}

TEST_F(SetupHook, PluginFailureEndsTheHook) {
  Harness h;
  auto s = h.services();
  s.register_deep_links = [](const AppHandle&) -> Result<void> { return err("scheme registration failed"); };
  auto app = make_app();
  auto r = setup_app(app.handle, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "scheme registration failed");
  EXPECT_EQ(h.calls, (std::vector<std::string>{"updater", "os"}));
}

TEST_F(SetupHook, TeamsServerOnlyWithExactlyOne) {
  for (std::string value : {"true", " 1", "01", ""}) {
    Harness h;
    h.env["VORN_TEAMS_ENABLED"] = value;
    auto app = make_app();
    LogCapture logs;
    ASSERT_TRUE(setup_app(app.handle, h.services()));
    EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "teams-script"), 0) << value;
    EXPECT_FALSE(logs.any_containing("Teams") || logs.any_containing("TEAMS")) << value;
  }
  Harness h;
  h.env["VORN_TEAMS_ENABLED"] = "1";
  h.teams_script.reset();
  auto app = make_app();
  LogCapture logs;
  ASSERT_TRUE(setup_app(app.handle, h.services()));
  EXPECT_TRUE(logs.has(log::Level::Warn, "VORN_TEAMS_ENABLED=1 but server script not found \u2014 sidecar not started"));
  EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "teams-start"), 0);
  EXPECT_EQ(h.calls.back(), "consolidator /brain");  // the set-up went on
}

TEST_F(SetupHook, TeamsServerIsSpawnedUnderTheLockAndAwaitedWithoutIt) {
  struct Case {
    bool spawned;
    bool healthy;
  };
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, false}}) {
    Harness h;
    h.env["VORN_TEAMS_ENABLED"] = "1";
    auto s = h.services();
    auto app = make_app();
    auto teams = app.handle.try_state<TeamsSidecarState>();
    TeamsSidecarData* record = &**teams->inner.lock();
    bool same_record = false;
    bool held_during_spawn = false;
    std::thread contender;
    std::vector<std::pair<std::uint16_t, int>> waited;
    bool free_during_wait = false;
    s.start_teams_sidecar = [&](TeamsSidecarData& d, const TeamsSidecarStart& start) {
      same_record = &d == record;
      // Another thread that wants the state waits until the spawn is over.
      auto got = std::make_shared<std::atomic<bool>>(false);
      contender = std::thread([teams, got] {
        auto l = teams->inner.lock();
        got->store(true);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      held_during_spawn = !got->load();
      // The preferred port was taken: the server listens on another one.
      d.port = static_cast<std::uint16_t>(start.port + 1);
      return c.spawned;
    };
    s.wait_teams_sidecar_healthy = [&](std::uint16_t port, int server_pid) {
      waited.emplace_back(port, server_pid);
      // Nobody holds the state while the server is awaited.
      std::thread other([&] { free_during_wait = static_cast<bool>(teams->inner.lock()); });
      other.join();
      return c.healthy;
    };
    LogCapture logs;
    ASSERT_TRUE(setup_app(app.handle, s));
    contender.join();
    EXPECT_TRUE(same_record);
    EXPECT_TRUE(held_during_spawn);
    // The port the start stored; no child was recorded by this stand-in.
    using Waits = std::vector<std::pair<std::uint16_t, int>>;
    EXPECT_EQ(waited, (c.spawned ? Waits{{7778, 0}} : Waits{}));
    EXPECT_EQ(free_during_wait, c.spawned);
    EXPECT_EQ(logs.has(log::Level::Info, "Teams sidecar ready at :7778"), c.healthy);
    EXPECT_EQ(logs.has(log::Level::Warn, "Teams sidecar did not become healthy \u2014 teams capture will fail"),
              !c.healthy);
  }
}

TEST_F(SetupHook, NoBrainBinsMarksThemMissingAndTeamsUsesNode) {
  Harness h;
  h.bins.reset();
  h.env["VORN_TEAMS_ENABLED"] = "1";
  h.env["TEAMS_AUTH_MODE"] = "jwt";
  h.env["SUPABASE_JWT_SECRET"] = std::string("\xff", 1);  // not valid text: absent
  auto app = make_app();
  LogCapture logs;
  ASSERT_TRUE(setup_app(app.handle, h.services()));
  EXPECT_TRUE((*app.handle.try_state<BrainState>()->inner.lock())->bin_missing);
  EXPECT_TRUE(logs.has(log::Level::Warn, "VornBrain bin not found \u2014 brain sidecar not started"));
  EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "brain-init /brain"), 0);
  ASSERT_TRUE(h.teams_start);
  EXPECT_EQ(h.teams_start->node, "node");
  EXPECT_EQ(h.teams_start->auth_mode, std::optional<std::string>("jwt"));
  EXPECT_FALSE(h.teams_start->jwt_secret);
}

TEST_F(SetupHook, FailedBrainInitIsRecordedAndTheEngineStillStarts) {
  Harness h;
  h.brain_init = err("brain init failed: exit 2");
  auto app = make_app();
  LogCapture logs;
  ASSERT_TRUE(setup_app(app.handle, h.services()));
  EXPECT_EQ((*app.handle.try_state<BrainState>()->inner.lock())->init_failed_reason,
            std::optional<std::string>("brain init failed: exit 2"));
  EXPECT_TRUE(logs.has(log::Level::Info, "Brain sidecar ready at :41000"));
}

TEST_F(SetupHook, BrainEngineStartsAfterTheFirstPageAndNotOnceTheExitBegan) {
  Harness h;
  bool exit_meanwhile = false;
  auto with_wait = [&] {
    BootServices s = h.services();
    s.wait_first_page = [&] {
      h.calls.push_back("first-page");
      if (exit_meanwhile) APP_SHUTTING_DOWN.store(true);
    };
    return s;
  };
  auto app = make_app();
  ASSERT_TRUE(setup_app(app.handle, with_wait()));
  auto at = [&](const std::string& call) { return std::find(h.calls.begin(), h.calls.end(), call) - h.calls.begin(); };
  ASSERT_LT(at("first-page"), static_cast<std::ptrdiff_t>(h.calls.size()));
  EXPECT_EQ(at("first-page") + 1, at("brain-init /brain"));
  EXPECT_EQ(at("brain-init /brain") + 1, at("brain-start 37990"));

  h.calls.clear();
  exit_meanwhile = true;
  auto second = make_app();
  ASSERT_TRUE(setup_app(second.handle, with_wait()));
  APP_SHUTTING_DOWN.store(false);
  EXPECT_NE(std::count(h.calls.begin(), h.calls.end(), "first-page"), 0);
  EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "brain-init /brain"), 0);
  EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "brain-start 37990"), 0);
}

TEST(WaitForMainPageLoad, EndsAtTheLoadTheExitOrTheLimit) {
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> after_sleep;
  Clock clock{[] { return std::int64_t{0}; }, [&](std::chrono::milliseconds d) {
                sleeps.push_back(d);
                if (after_sleep) after_sleep();
              }};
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
  after_sleep = [&] {
    if (sleeps.size() == 3) startup_watchdog::MAIN_WEBVIEW_LOADED.store(true);
  };
  wait_for_main_page_load(std::chrono::milliseconds(10000), clock);
  EXPECT_EQ(sleeps.size(), 3u);
  // Already loaded: no wait at all.
  sleeps.clear();
  wait_for_main_page_load(std::chrono::milliseconds(10000), clock);
  EXPECT_TRUE(sleeps.empty());
  startup_watchdog::MAIN_WEBVIEW_LOADED.store(false);

  // The exit begins while it waits.
  sleeps.clear();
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
  AppPaths p;
  p.config = root_ / "config";
  p.log = root_ / "logs";
  o.paths = p;
  auto app = build_headless_app(std::move(o));
  LogCapture logs;
  ASSERT_TRUE(setup_app(app.handle, h.services()));
  ASSERT_TRUE(h.teams_start);
  EXPECT_EQ(h.teams_start->data_dir, "/tmp/vorn-teams");
  EXPECT_FALSE(h.child_env.count("VORN_APP_LOCAL_DATA_DIR"));
  EXPECT_TRUE(logs.has(log::Level::Warn,
                       "could not resolve app local data dir \u2014 the cross-process brain sidecar single-instance "
                       "guard will be unavailable this session"));
}

TEST_F(SetupHook, PoisonedSchedulerStateStartsEmpty) {
  Harness h;
  auto app = make_app();
  auto sched = app.handle.try_state<SchedulerState>();
  try {
    auto l = sched->agents.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::exception&) {
  }
  LogCapture logs;
  ASSERT_TRUE(setup_app(app.handle, h.services()));
  EXPECT_TRUE(logs.has(log::Level::Warn,
                       "scheduler_state lock poisoned (poisoned lock: another task failed inside) \u2014 starting "
                       "with an empty schedule this session"));
  EXPECT_EQ(h.calls.back(), "consolidator /brain");
}

TEST_F(SetupHook, ChildStartedAfterSetUpSeesBothFolders) {
  // The real environment overlay of the process layer, and a real child.
  Harness h;
  auto s = h.services();
  s.set_child_env = BootServices::defaults().set_child_env;
  auto app = make_app();
  ASSERT_TRUE(setup_app(app.handle, s));
  auto out = platform::run_and_collect(platform::SpawnOptions{.argv = {"/usr/bin/env"}});
  ASSERT_TRUE(out) << out.error();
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
  s.register_updater_plugin = BootServices::defaults().register_updater_plugin;
  ASSERT_TRUE(s.register_updater_plugin);
  auto app = make_app();
  ASSERT_TRUE(setup_app(app.handle, s));
  auto plugin = app.handle.try_state<updater_service::UpdaterPluginState>();
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->settings.endpoints, std::vector<std::string>{std::string(manifest::updater_endpoint())});
  EXPECT_EQ(h.calls.front(), "os");
}

TEST(BootServicesDefaults, MemoryReadingAndHelpers) {
  auto m = read_physical_memory();
  ASSERT_TRUE(m);
  EXPECT_GT(m->total_bytes, 0u);
  EXPECT_LE(m->available_bytes, m->total_bytes);
  EXPECT_EQ(default_node_program(), "node");
  EXPECT_EQ(fallback_teams_data_dir(), "/tmp/vorn-teams");
  EXPECT_EQ(teams_data_dir(fs::path("/d/com.vorn.app")), "/d/com.vorn.app/vorn/teams");
  EXPECT_EQ(teams_data_dir(fs::path(std::string("/d/\xff"))), "/d/\xEF\xBF\xBD/vorn/teams");
  EXPECT_FALSE(boot_deferral(false, std::nullopt).high_pressure);
  EXPECT_EQ(boot_deferral(true, std::nullopt).secs, 90u);
}
