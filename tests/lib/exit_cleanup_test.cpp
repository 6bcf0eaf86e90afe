// test-labels: integ
#include "lib/exit_cleanup.hpp"
#include "webview_recovery/recovery.hpp"

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "ipc/app.hpp"
#include "lib/crash_guard.hpp"
#include "base/log.hpp"
#include "platform/process/process.hpp"

namespace fs = std::filesystem;
using namespace vorn;

namespace {

class LogCapture {
 public:
  LogCapture() {
    previous_ = log::install(
        [this](const log::Record& r) {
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
    root_ = fs::temp_directory_path() / ("vorn-exit-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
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

  // Stand-ins that record each step (and whether the flag was set by then);
  // the refusal and the marker are the real ones.
  ExitCleanupSteps recording_steps() {
    ExitCleanupSteps s = ExitCleanupSteps::defaults();
    auto rec = [this](const char* name) {
      return [this, name](auto&&...) {
        std::lock_guard<std::mutex> g(mutex_);
        calls_.push_back(std::string(name) + (APP_SHUTTING_DOWN.load() ? "" : " (flag not set)"));
      };
    };
    auto real_refuse = s.refuse_spawns;
    s.refuse_spawns = [this, real_refuse] {
      calls_.push_back("refuse-spawns");
      real_refuse();
    };
    s.kill_all_terminal_sessions = rec("terminals");
    s.kill_tracked_agent_pids = rec("agents");
    s.kill_tracked_maintenance_pids = rec("maintenance");
    s.shutdown_brain_sidecar_on_exit = rec("brain");
    s.stop_teams_sidecar_for_exit = rec("teams");
    s.kill_all_mcp_servers = rec("mcp");
    s.kill_browser_instance = rec("browser");
    s.stop_cdp_relay = rec("cdp-relay");
    s.stop_all_lsp_for_exit = rec("lsp");
    auto real_disarm = s.disarm_crash_marker;
    s.disarm_crash_marker = [this, real_disarm](const fs::path& m) {
      calls_.push_back("marker " + m.filename().string());
      real_disarm(m);
    };
    return s;
  }

  const std::vector<std::string> full_run = {"refuse-spawns", "terminals", "agents", "maintenance", "brain",
                                             "teams",         "mcp",       "browser", "cdp-relay", "lsp",
                                             "marker crash.marker"};

  fs::path root_;
  fs::path marker_;
  HeadlessApp app_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace

TEST_F(ExitCleanup, DestroyingMainRunsEveryStepInOrderAndRemovesTheMarker) {
  // The marker armed at start (at the folder the crash guard resolves) is the
  // one the clean-up removes.
  vorn::arm_crash_marker(marker_);
  ASSERT_TRUE(fs::exists(marker_));
  auto steps = recording_steps();
  LogCapture logs;
  on_main_window_destroyed(app_.handle, "main", steps);
  EXPECT_EQ(calls_, full_run);
  EXPECT_TRUE(APP_SHUTTING_DOWN.load());
  EXPECT_FALSE(fs::exists(marker_));
  auto after_first = logs.lines();

  // The loop's exit follows: a second run repeats the steps harmlessly and
  // writes nothing new to the log.
  calls_.clear();
  EXPECT_FALSE(on_run_event(app_.handle, ExitEvent::Exit, steps));
  EXPECT_EQ(calls_, full_run);
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_EQ(logs.lines(), after_first);
}

TEST_F(ExitCleanup, NoChildStartsAfterShutdown) {
  auto steps = recording_steps();
  auto before = platform::run_and_collect(platform::SpawnOptions{.argv = {"/bin/true"}});
  ASSERT_TRUE(before) << before.error();
  run_exit_cleanup(app_.handle, steps);
  auto after = platform::Child::spawn(platform::SpawnOptions{.argv = {"/bin/true"}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), platform::spawn_refused_text("/bin/true"));
}

TEST_F(ExitCleanup, OnlyTheMainWindowEndsTheApplication) {
  auto steps = recording_steps();
  for (auto label : {"settings", "main-2", "Main", ""}) on_main_window_destroyed(app_.handle, label, steps);
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(APP_SHUTTING_DOWN.load());
}

TEST_F(ExitCleanup, InPlaceRecoveryHoldsBackDestructionAndExitRequest) {
  vorn::arm_crash_marker(marker_);
  auto steps = recording_steps();
  webview_recovery::IN_PLACE_RECOVERY_ACTIVE.store(true);
  LogCapture logs;
  on_main_window_destroyed(app_.handle, "main", steps);
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(APP_SHUTTING_DOWN.load());
  EXPECT_TRUE(fs::exists(marker_));
  EXPECT_TRUE(on_run_event(app_.handle, ExitEvent::ExitRequested, steps));  // prevented
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Destroyed during an in-place", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("run_exit_cleanup skipped"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("ExitRequested during an in-place", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("prevented"), std::string::npos);

  // The exit itself still runs the clean-up.
  EXPECT_FALSE(on_run_event(app_.handle, ExitEvent::Exit, steps));
  EXPECT_EQ(calls_, full_run);
  EXPECT_FALSE(fs::exists(marker_));

  webview_recovery::IN_PLACE_RECOVERY_ACTIVE.store(false);
  EXPECT_FALSE(on_run_event(app_.handle, ExitEvent::ExitRequested, steps));
  EXPECT_FALSE(on_run_event(app_.handle, ExitEvent::Other, steps));
}

TEST_F(ExitCleanup, AFailingStepDoesNotSkipTheNext) {
  auto steps = recording_steps();
  steps.shutdown_brain_sidecar_on_exit = [](const std::shared_ptr<BrainState>&) {
    throw std::runtime_error("brain stop failed");
  };
  vorn::arm_crash_marker(marker_);
  run_exit_cleanup(app_.handle, steps);
  std::vector<std::string> expected = full_run;
  expected.erase(std::find(expected.begin(), expected.end(), "brain"));
  EXPECT_EQ(calls_, expected);
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(ExitCleanup, StepsReceiveTheManagedStates) {
  ExitCleanupSteps s;
  std::shared_ptr<PtyState> pty;
  std::shared_ptr<LspState> lsp;
  s.kill_all_terminal_sessions = [&](const std::shared_ptr<PtyState>& p) { pty = p; };
  s.stop_all_lsp_for_exit = [&](const std::shared_ptr<LspState>& l) { lsp = l; };
  run_exit_cleanup(app_.handle, s);
  EXPECT_EQ(pty, app_.handle.try_state<PtyState>());
  EXPECT_EQ(lsp, app_.handle.try_state<LspState>());
}

TEST_F(ExitCleanup, TrackedMaintenanceProcessesAreKilledWithTheirTrees) {
  platform::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "sleep 300 & sleep 300"};
  auto child = platform::Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  auto pids = app_.handle.try_state<MaintenancePidState>();
  ASSERT_TRUE(pids);
  (**pids->pids.lock())["prune"] = static_cast<ProcessId>(child->pid());
  auto steps = recording_steps();
  steps.kill_tracked_maintenance_pids = ExitCleanupSteps::defaults().kill_tracked_maintenance_pids;
  run_exit_cleanup(app_.handle, steps);
  auto status = child->wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(status) << "the maintenance child still runs";
  EXPECT_EQ(status->signal, 9);
}
