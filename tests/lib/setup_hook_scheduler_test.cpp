// test-labels: integ
// The application assembled without a window, with one agent file due every
// minute in the user's folder and the scheduler's clock injected: the set-up
// hook loads the agent and starts the tick, whose first tick runs the fake
// `claude` once; in safe mode the tick waits for the deferral's timer.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/limits/slot_limiter.hpp"
#include "commands/agent/mission_slots.hpp"
#include "commands/agent/scheduler_run.hpp"
#include "commands/agent/service.hpp"
#include "ipc/app.hpp"
#include "lib/boot_services.hpp"
#include "lib/setup_hook.hpp"
#include "support/fake_agent.hpp"
#include "support/patience.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"

using namespace std::chrono_literals;
using namespace vorn;
using nlohmann::json;

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MB = 1024 * 1024;

bool wait_for_event(const HeadlessApp& app, const std::string& name) {
  return vorn::test::eventually([&] { return !app.events->named(name).empty(); });
}

class SetupHookScheduler : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    // Each test runs in a process of its own, before any thread is started.
    ::setenv("PATH", fake_.path_value().c_str(), 1);
    ::setenv("VORN_FAKE_AGENT_RECORD", fake_.record_file().c_str(), 1);
    ::setenv("HOME", (tmp_.path / "home").c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::unsetenv("VORN_TEAMS_ENABLED");
    vorn::test::write_file_text(
        tmp_.path / "home" / ".vorn" / "agents" / "nightly.json",
        R"({"id":"a1","name":"Nightly","systemPrompt":"Tidy up.","modelTier":"haiku",)"
        R"("triggers":{"schedule":{"enabled":true,"cron":"* * * * *"}}})");
  }

  HeadlessApp make_app(std::uint32_t mode = START_MODE_CLEAN) {
    HeadlessOptions o;
    o.states.start_mode = {mode, mode == START_MODE_SAFE_MODE ? 3u : 0u};
    AppPaths p;
    p.local_data = tmp_.path / "local" / "com.vorn.app";
    p.config = tmp_.path / "config" / "com.vorn.app";
    p.log = *p.local_data / "logs";
    p.resources = tmp_.path / "res";
    o.paths = p;
    HeadlessApp app = build_headless_app(std::move(o));
    mission_slots_ = commands::agent::agent_mission_slots(app.handle);
    return app;
  }

  // The services of this build, less those that reach outside the test
  // (desktop entries, the log file, the brain engine, the periodic
  // maintenance), with plenty of memory and the scheduler's clock fixed at
  // 2024-03-04 10:00:05 UTC, ticking every 20 ms.
  ServiceList services() {
    BootOptions options;
    options.register_url_scheme = false;
    ServiceList all = boot_service_list(options);
    ServiceList s;
    commands::agent::SchedulerTiming timing;
    timing.now = [] {
      using namespace std::chrono;
      return sys_days{year{2024} / March / 4} + hours{10} + seconds{5};
    };
    timing.interval = 20ms;
    for (auto& service : all) {
      if (service.name == LOGGING_SERVICE || service.name == "brain engine" || service.name == "brain consolidator" ||
          service.name == "journal retention task" || service.name == "worktree sweep task")
        continue;
      if (service.name == "boot deferral") {
        service = boot_deferral_service(
            [] { return std::optional<MemoryReading>(MemoryReading{16384 * MB, 8000 * MB}); });
      } else if (service.name == "agent scheduler") {
        commands::agent::SchedulerBoot boot;
        boot.tick = [timing](const AppHandle& app) { commands::agent::spawn_scheduler_tick_for_app(app, timing); };
        service = commands::agent::scheduler_service(boot);
      }
      s.push_back(std::move(service));
    }
    return s;
  }

  void TearDown() override {
    if (mission_slots_) EXPECT_EQ(mission_slots_->limiter.in_use(), 0u);
    NoLeftoverProcesses::TearDown();
  }

  vorn::test::FakeAgentPath fake_;
  vorn::test::TempDir tmp_;
  std::shared_ptr<commands::agent::AgentMissionSlots> mission_slots_;  // the application's, kept past it
};

const std::string RUN = "sched-Nightly-1709546405";

}  // namespace

TEST_F(SetupHookScheduler, TheHookLoadsTheAgentAndTheFirstTickRunsItOnce) {
  auto app = make_app();
  auto outcome = setup_app(app.handle, services());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->deferral_secs, 0u);
  {
    auto agents = app.handle.try_state<SchedulerState>()->agents.lock();
    ASSERT_TRUE(agents);
    ASSERT_EQ((*agents)->size(), 1u);
    EXPECT_EQ((*agents)->at(0).name, "Nightly");
    EXPECT_EQ((*agents)->at(0).project_root, "");
  }

  ASSERT_TRUE(wait_for_event(app, "agent://done/" + RUN));
  auto fired = app.events->named("agent://scheduled-run");
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].payload_json,
            R"({"agentId":"a1","agentName":"Nightly","missionId":")" + RUN + R"(","scheduledAt":"2024-03-04T10:00:05+00:00"})");
  EXPECT_EQ(app.events->named("agent://done/" + RUN)[0].payload_json,
            R"j({"exit_code":0,"result":"Done.","routine":true})j");

  // Ticks go on in the same minute and fire nothing more.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app.events->named("agent://scheduled-run").size(), 1u);
  auto runs = fake_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].tool, "claude");
  EXPECT_EQ(runs[0].args[2], "haiku");
  EXPECT_EQ(runs[0].stdin_text, "[Routine planifiee]\n\nAgent: Nightly\n\nTidy up.\n\nDo the task. Be autonomous.");
}

TEST_F(SetupHookScheduler, InSafeModeTheScheduleIsLoadedAndTheTickWaitsForTheDeferral) {
  auto app = make_app(START_MODE_SAFE_MODE);
  auto runtime = ServiceRuntime::real();
  std::vector<std::pair<std::chrono::seconds, std::function<void()>>> timers;
  runtime.after = [&timers](std::chrono::seconds delay, std::function<void()> start) {
    timers.emplace_back(delay, std::move(start));
  };
  auto outcome = setup_app(app.handle, services(), runtime);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->deferral_secs, 90u);
  EXPECT_EQ((*app.handle.try_state<SchedulerState>()->agents.lock())->size(), 1u);

  // The scheduler's start is the only deferred start left in these services.
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].first, std::chrono::seconds(90));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(app.events->named("agent://scheduled-run").empty());
  EXPECT_TRUE(fake_.runs().empty());

  timers[0].second();  // the deferral is over
  ASSERT_TRUE(wait_for_event(app, "agent://done/" + RUN));
  EXPECT_EQ(app.events->named("agent://scheduled-run").size(), 1u);
}
