// test-labels: integ
#include "lib/exit_cleanup.hpp"
#include "lib/setup_hook.hpp"
#include "webview_recovery/recovery.hpp"

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "ipc/app.hpp"
#include "commands/brain/service.hpp"
#include "lib/crash_guard.hpp"
#include "base/log.hpp"
#include "platform/process/process.hpp"

namespace fs = std::filesystem;
using namespace vorn;

namespace {

// Checks what happens when the application ends: which events start the clean-up, in what order
// the services stop and what is left behind. The fixture builds a headless application in a folder
// of its own, and start() gives the set-up hook services whose stops write their names into
// calls_. A test then raises a window or loop event, or calls run_exit_cleanup directly, and looks
// at calls_, the marker file or the shutdown flag. That flag, the recovery flag and the refusal of
// new children are process-wide, so they are reset around each test.
class LogCapture {
 public:
  LogCapture() {
    previous_ = log::install(
        [this](const log::Record& r) {
          // A record may be logged on another thread than the one calling lines(), so both take
          // the lock, and lines() hands out a copy.
          std::lock_guard<std::mutex> g(mutex_);
          lines_.push_back(std::string(r.message));
        },
        log::Level::Debug);
  }
  ~LogCapture() { log::install(previous_); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  log::Sink previous_;
};

class ExitCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart; remove_all clears what an earlier
    // process with the same id may have left.
    root_ = fs::temp_directory_path() / ("vorn-exit-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // A clean-up leaves this flag set and new children refused, so without the resets the next
    // test would begin in an application that is already ending.
    APP_SHUTTING_DOWN.store(false);
    webview_recovery::IN_PLACE_RECOVERY_ACTIVE.store(false);
    platform::set_spawns_refused(false);
    HeadlessOptions o;
    AppPaths p;
    p.local_data = root_ / "com.vorn.app";
    p.config = root_ / "config";
    p.log = root_ / "logs";
    o.paths = p;
    app_ = build_headless_app(std::move(o));
    marker_ = *p.local_data / "crash.marker";
  }
  void TearDown() override {
    APP_SHUTTING_DOWN.store(false);
    webview_recovery::IN_PLACE_RECOVERY_ACTIVE.store(false);
    platform::set_spawns_refused(false);
    fs::remove_all(root_);
  }

  // Stand-ins of the services that record each stop (and whether the flag
  // was set, new children refused and the marker still there by then),
  // started by the set-up hook as the program starts its own; the refusal
  // and the marker are the real ones.
  ServiceList recording_services() {
    auto rec = [this](const char* name) {
      Service s;
      s.name = name;
      // The stop runs long after rec() has returned. It keeps name as a bare pointer, which holds
      // because the names are string literals.
      s.stop = [this, name](const AppHandle&) {
        std::string call = name;
        // Each broken condition adds a suffix, so a stop called too early is recorded as "brain
        // (flag not set)" and the comparison with full_run fails with the reason in its output.
        if (!APP_SHUTTING_DOWN.load()) call += " (flag not set)";
        if (!platform::spawns_refused()) call += " (children not refused)";
        // A test that arms no marker has none to find, so its absence counts only once arm() has
        // run. The flag is read when the stop runs, so arming after start() works too.
        if (!fs::exists(marker_) && marker_armed_) call += " (marker gone)";
        std::lock_guard<std::mutex> g(mutex_);
        calls_.push_back(call);
      };
      return s;
    };
    // In start order: the reverse of the stops.
    ServiceList list;
    for (auto name : {"lsp", "cdp-relay", "browser", "mcp", "teams", "brain", "maintenance", "agents", "terminals"})
      list.push_back(rec(name));
    return list;
  }

  // The runtime ends with this call, while the stops are expected to run later from the
  // application handle alone.
  void start(ServiceList list) {
    ServiceRuntime runtime;
    ASSERT_TRUE(setup_app(app_.handle, std::move(list), runtime));
  }

  void arm() {
    vorn::arm_crash_marker(marker_);
    marker_armed_ = true;
  }

  // Has to stay the mirror of the list in recording_services(): lsp is started first and stopped
  // last, terminals the other way round.
  const std::vector<std::string> full_run = {"terminals", "agents", "maintenance", "brain", "teams",
                                             "mcp",       "browser", "cdp-relay",  "lsp"};

  fs::path root_;
  fs::path marker_;
  HeadlessApp app_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  bool marker_armed_ = false;
};

}  // namespace

TEST_F(ExitCleanup, DestroyingMainRunsEveryStepInOrderAndRemovesTheMarker) {
  // The marker armed at start (at the folder the crash guard resolves) is the
  // one the clean-up removes.
  arm();
  ASSERT_TRUE(fs::exists(marker_));
  start(recording_services());
  // Installed after the set-up, so that the captured lines are those of the clean-up.
  LogCapture logs;
  on_main_window_destroyed(app_.handle, "main");
  EXPECT_EQ(calls_, full_run);
  EXPECT_TRUE(APP_SHUTTING_DOWN.load());
  EXPECT_FALSE(fs::exists(marker_));
  auto after_first = logs.lines();

  // The loop's exit follows: a second run repeats the steps harmlessly and
  // writes nothing new to the log.
  calls_.clear();
  // The first run removed the marker. Left true, this would make each stop of the second run
  // record "(marker gone)".
  marker_armed_ = false;
  EXPECT_FALSE(on_run_event(app_.handle, ExitEvent::Exit));
  EXPECT_EQ(calls_, full_run);
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_EQ(logs.lines(), after_first);
}

TEST_F(ExitCleanup, NoChildStartsAfterShutdown) {
  start(recording_services());
  // The control: the same program runs before the clean-up, so the later failure comes from the
  // refusal and not from a missing /bin/true.
  auto before = platform::run_and_collect(platform::SpawnOptions{.argv = {"/bin/true"}});
  ASSERT_TRUE(before) << before.error();
  run_exit_cleanup(app_.handle);
  auto after = platform::Child::spawn(platform::SpawnOptions{.argv = {"/bin/true"}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), platform::spawn_refused_text("/bin/true"));
}

TEST_F(ExitCleanup, OnlyTheMainWindowEndsTheApplication) {
  start(recording_services());
  // The label has to match exactly: a longer name, another case and an empty label are all passed
  // over.
  for (auto label : {"settings", "main-2", "Main", ""}) on_main_window_destroyed(app_.handle, label);
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(APP_SHUTTING_DOWN.load());
}

TEST_F(ExitCleanup, InPlaceRecoveryHoldsBackDestructionAndExitRequest) {
  arm();
  start(recording_services());
  webview_recovery::IN_PLACE_RECOVERY_ACTIVE.store(true);
  LogCapture logs;
  on_main_window_destroyed(app_.handle, "main");
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(APP_SHUTTING_DOWN.load());
  EXPECT_TRUE(fs::exists(marker_));
  EXPECT_TRUE(on_run_event(app_.handle, ExitEvent::ExitRequested));  // prevented
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 tests for a prefix; the two messages must also come in the order of the
  // two events.
  EXPECT_EQ(lines[0].rfind("Destroyed during an in-place", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("run_exit_cleanup skipped"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("ExitRequested during an in-place", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("prevented"), std::string::npos);

  // The exit itself still runs the clean-up.
  EXPECT_FALSE(on_run_event(app_.handle, ExitEvent::Exit));
  EXPECT_EQ(calls_, full_run);
  EXPECT_FALSE(fs::exists(marker_));

  webview_recovery::IN_PLACE_RECOVERY_ACTIVE.store(false);
  EXPECT_FALSE(on_run_event(app_.handle, ExitEvent::ExitRequested));
  EXPECT_FALSE(on_run_event(app_.handle, ExitEvent::Other));
}

TEST_F(ExitCleanup, AFailingStepDoesNotSkipTheNext) {
  auto list = recording_services();
  // Replaced before start(), which takes the list over.
  for (auto& s : list)
    if (s.name == "brain") s.stop = [](const AppHandle&) { throw std::runtime_error("brain stop failed"); };
  start(std::move(list));
  arm();
  run_exit_cleanup(app_.handle);
  std::vector<std::string> expected = full_run;
  expected.erase(std::find(expected.begin(), expected.end(), "brain"));
  EXPECT_EQ(calls_, expected);
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(ExitCleanup, StopsReceiveTheApplication) {
  Service s;
  s.name = "terminals";
  std::shared_ptr<PtyState> pty;
  std::shared_ptr<LspState> lsp;
  s.stop = [&](const AppHandle& app) {
    pty = app.try_state<PtyState>();
    lsp = app.try_state<LspState>();
  };
  start({s});
  run_exit_cleanup(app_.handle);
  // Without this check two null pointers would compare equal below; the comparison itself asks for
  // the same object, not an equal copy.
  ASSERT_TRUE(pty);
  EXPECT_EQ(pty, app_.handle.try_state<PtyState>());
  EXPECT_EQ(lsp, app_.handle.try_state<LspState>());
}

TEST_F(ExitCleanup, WithoutASetUpEveryStopOfThisBuildRuns) {
  // A bare application (the IPC harness's bare mode) ran no set-up hook: the
  // clean-up still kills a tracked maintenance run.
  platform::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "sleep 300"};
  auto child = platform::Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  (**app_.handle.try_state<MaintenancePidState>()->pids.lock())["prune"] = tracked_process(*child);
  arm();
  run_exit_cleanup(app_.handle);
  // The sleep lasts 300 seconds, so a status within five can come only from the kill; signal 9 is
  // SIGKILL.
  auto status = child->wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(status) << "the maintenance child still runs";
  EXPECT_EQ(status->signal, 9);
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(ExitCleanup, TrackedMaintenanceProcessesAreKilledWithTheirTrees) {
  platform::SpawnOptions o;
  // The background sleep gives the tracked shell a descendant, so there is a tree to end and not a
  // single process.
  o.argv = {"/bin/sh", "-c", "sleep 300 & sleep 300"};
  auto child = platform::Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  auto pids = app_.handle.try_state<MaintenancePidState>();
  ASSERT_TRUE(pids);
  (**pids->pids.lock())["prune"] = tracked_process(*child);
  // The real maintenance stop takes the place of the recording one, so this test looks at the
  // child and not at calls_.
  auto list = recording_services();
  for (auto& s : list)
    if (s.name == "maintenance") s = commands::brain::maintenance_exit_service();
  start(std::move(list));
  run_exit_cleanup(app_.handle);
  auto status = child->wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(status) << "the maintenance child still runs";
  EXPECT_EQ(status->signal, 9);
}
