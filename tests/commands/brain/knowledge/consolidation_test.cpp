// test-labels: integ
// Consolidation: the five steps and their summary (with the real engine), the
// pressure check between steps, step failures and time-outs (with a stand-in
// engine), the consolidator's gates with an injected clock, and the kill of
// tracked maintenance processes.
#include "commands/brain/knowledge/consolidation.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/brain/config/bin_resolve.hpp"
#include "commands/brain/sidecar/command.hpp"
#include "commands/brain/sidecar/ops_status.hpp"
#include "platform/process/process.hpp"
#include "support/log_capture.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"
#include "support/patience.hpp"

namespace fs = std::filesystem;
namespace kn = vorn::commands::brain::knowledge;
namespace cfg = vorn::commands::brain::config;
namespace sc = vorn::commands::brain::sidecar;
using vorn::PressureLevel;
using vorn::test::LogCapture;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;

namespace {

// The result of a run in which every step succeeds. The steps are named in the order they run,
// which the tests also rely on when they index the outcomes.
constexpr const char* ALL_OK =
    "Consolidation complete: 5/5 steps ok (dream=ok, prune=ok, compress=ok, interlink=ok, profile-update=ok)";

// Holds the shared states that the sequence, the manual command and the background pass all read
// and change, plus helpers for running against either engine. The base class checks for processes
// left behind.
class Consolidation : public vorn::test::NoLeftoverProcesses {
 protected:
  // Builds fresh states for each test, so a flag or pressure level set in one cannot close a gate
  // in the next.
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    states_.activity = std::make_shared<vorn::commands::brain::BrainActivity>();
    states_.pids = std::make_shared<vorn::MaintenancePidState>();
    states_.pressure = std::make_shared<vorn::SystemPressureState>();
    states_.missions = std::make_shared<vorn::MissionsActiveState>();
  }
  void TearDown() override {
    NoLeftoverProcesses::TearDown();
  }

  std::string brain() const { return (tmp_.path / "brain").string(); }
  fs::path fake_dir() const { return tmp_.path / "brain" / ".fake"; }
  void script(const std::string& verb, const std::string& action) { write_file_text(fake_dir() / verb, action + "\n"); }
  std::string calls_text() const { return read_file_text(fake_dir() / "calls"); }

  // A sequence run against the stand-in engine.
  kn::MaintenanceOptions standin() const {
    kn::MaintenanceOptions o;
    o.resolve_bins = [] { return vorn::Result<cfg::BrainBins>(cfg::BrainBins{"/bin/sh", vorn::test::fake_path("fake_vornbrain.sh")}); };
    // Hides the real environment from the sequence. A test that needs a variable puts its own
    // function here.
    o.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    return o;
  }
  // A sequence run against the real engine, on a brain with a few notes.
  std::optional<kn::MaintenanceOptions> real_engine() {
    const fs::path script = cfg::dev_brain_script_path();
    // An empty result means that the engine is not installed here, and the callers then skip their
    // test.
    if (!fs::exists(script)) return std::nullopt;
    const cfg::BrainBins bins{"node", script.string()};
    auto init = sc::run_brain_command_with_timeout(
        sc::brain_command(bins, brain(), {"init", "--brain", brain()}, sc::Telemetry::Off), 60);
    EXPECT_TRUE(init && init->status.success());
    // All three notes share the topic auth, which is why the dream step is later expected to
    // report exactly one topic.
    for (int i = 0; i < 3; ++i) {
      const std::string id = "note-" + std::to_string(i);
      write_file_text(tmp_.path / "brain" / "notes" / "learning" / (id + ".html"),
                      "<article id=\"" + id + "\" data-cortesa-type=\"learning\" data-cortesa-topic=\"auth\">\n"
                      "  <h2>Note " + std::to_string(i) + "</h2>\n  <p>about the login guard</p>\n</article>\n");
    }
    kn::MaintenanceOptions o;
    o.resolve_bins = [bins] { return vorn::Result<cfg::BrainBins>(bins); };
    return o;
  }
  // Changes the current sample only. The time of the last pressure above Normal stays as it was,
  // so idle minutes are set separately where a test needs them.
  void set_pressure(PressureLevel level, std::uint64_t ram, float cpu) {
    auto lock = states_.pressure->inner.lock_ignoring_poison();
    lock->sample.level = level;
    lock->sample.available_ram_mb = ram;
    lock->sample.cpu_pct = cpu;
  }

  TempDir tmp_;
  kn::ConsolidatorStates states_;
};

}  // namespace

TEST_F(Consolidation, AllFiveStepsWithTheRealEngine) {
  auto options = real_engine();
  if (!options) GTEST_SKIP() << "no development engine";
  auto outcomes = kn::run_maintenance_sequence(brain(), *states_.pids, *states_.pressure, *options);
  ASSERT_TRUE(outcomes) << outcomes.error();
  for (const auto& o : *outcomes) EXPECT_TRUE(o.ok) << o.step << ": " << o.note;
  // Starts after the run, so the line found below must come from the summary call, which both logs
  // the result and returns it.
  LogCapture logs;
  EXPECT_EQ(kn::summarize_maintenance_steps(*outcomes), ALL_OK);
  EXPECT_TRUE(logs.has("INFO|brain maintenance: 5/5 steps ok (dream=ok, prune=ok, compress=ok, interlink=ok, "
                       "profile-update=ok)"));
  // Each note is the step's trimmed output.
  EXPECT_EQ(nlohmann::json::parse((*outcomes)[0].note)["topics"], 1);
  // A process is listed only while its step runs. An entry left behind would make a later kill aim
  // at a process that has already ended.
  EXPECT_TRUE(states_.pids->pids.lock().value()->empty());
  EXPECT_EQ(sc::brain_ops_status().phase, "idle");
}

// Pressure is looked at between steps, so the sequence can end early without an error. The
// outcomes then hold the finished steps only.
TEST_F(Consolidation, HighPressureAfterDreamStopsTheSequence) {
  auto options = real_engine();
  if (!options) GTEST_SKIP() << "no development engine";
  // The hook runs after a step and before the pressure check for the next one, so the change made
  // here is seen before prune would start.
  options->after_step = [this](const kn::MaintenanceStepOutcome& o) {
    if (o.step == "dream") set_pressure(PressureLevel::High, 512, 93.4f);
  };
  LogCapture logs;
  auto outcomes = kn::run_maintenance_sequence(brain(), *states_.pids, *states_.pressure, *options);
  ASSERT_TRUE(outcomes);
  // The total counts the steps that ran, not the five that were planned, so a sequence cut short
  // reads 1/1.
  EXPECT_EQ(kn::summarize_maintenance_steps(*outcomes), "Consolidation complete: 1/1 steps ok (dream=ok)");
  EXPECT_TRUE(logs.has(
      "WARN|brain maintenance: stopping before step 2 \u2014 system pressure is High (ram=512MB avail, cpu=93%) right "
      "after 'dream' ran; this is very likely 'dream' itself driving the load, not a foreign process \u2014 deferring "
      "the remaining steps to the next pass instead of piling more heavy work on"));
}

// One run checks how a step is called and how its outcome is worded. Three steps are scripted to
// give the three kinds of note: a bare status, long output and an error text.
TEST_F(Consolidation, StepArgumentsEnvironmentFailuresAndNotes) {
  const fs::path home = tmp_.path / "home";
  fs::create_directories(home / ".claude" / "projects");
  auto options = standin();
  // HOME is the only variable the sequence can see. It comes back as userprofile in the recorded
  // calls.
  options.env = [home](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "HOME") return home.string();
    return std::nullopt;
  };
  // No error text is given, so the note falls back to the exit status.
  script("prune", "exit 2");
  // Output of 500 characters, to show that a note is cut to 400.
  script("compress", "print " + std::string(500, 'c'));
  // With text on stderr, that text is the note and the status is left out. Its 100 characters stay
  // whole in the note but are cut to 80 in the summary.
  script("interlink", "exit 1 " + std::string(100, 'e'));
  LogCapture logs;
  auto outcomes = kn::run_maintenance_sequence(brain(), *states_.pids, *states_.pressure, options);
  ASSERT_TRUE(outcomes);
  // Five outcomes although two steps failed: a failure is recorded and the next step still runs.
  ASSERT_EQ(outcomes->size(), 5u);
  EXPECT_EQ((*outcomes)[1].note, "exited exit code: 2");
  EXPECT_FALSE((*outcomes)[1].ok);
  EXPECT_EQ((*outcomes)[2].note, std::string(400, 'c'));
  EXPECT_TRUE((*outcomes)[2].ok);
  EXPECT_EQ((*outcomes)[3].note, std::string(100, 'e'));
  EXPECT_TRUE(logs.has("WARN|brain maintenance[prune]: exited exit code: 2 (continuing)"));
  EXPECT_EQ(kn::summarize_maintenance_steps(*outcomes),
            "Consolidation complete: 3/5 steps ok (dream=ok, prune=failed (exited exit code: 2), compress=ok, "
            "interlink=failed (" + std::string(80, 'e') + "), profile-update=ok)");

  const std::string calls = calls_text();
  // The " |" closes the argument list, so nothing may follow the text given here. Prune is the
  // only step with options.
  for (const char* args : {"dream |", "prune --apply --policy claude-mem-observer,placeholder-noise,session-dream,backup-dirs |",
                           "compress |", "interlink |", "profile-update |"}) {
    EXPECT_NE(calls.find(args), std::string::npos) << args;
  }
  // Niceness 10, or this process's own when it already runs lower (a child
  // is never raised above its parent).
  const int nice = std::max(10, ::getpriority(PRIO_PROCESS, 0));
  // Searched as one piece of text, so priority, environment and home folder have to match on the
  // same recorded call.
  EXPECT_NE(calls.find("nice=" + std::to_string(nice) + " claude=_vornbrain_no_llm_ telemetry=0 userprofile=" +
                       home.string()),
            std::string::npos)
      << calls;
  EXPECT_EQ(calls.find("nice=0"), std::string::npos);
  EXPECT_TRUE(states_.pids->pids.lock().value()->empty());
}

TEST_F(Consolidation, ADreamTimeOutIsKilledAndPruneRunsNext) {
  auto options = standin();
  // The short limit is for dream alone. Prune sleeps for a second as well and must still end well.
  options.dream_secs = 1;
  script("dream", "sleep 300");
  script("prune", "sleep 1");
  LogCapture logs;
  std::optional<std::uint32_t> tracked;
  // The pid is in the map only while dream runs, and the sequence blocks this thread until all
  // steps are done. A second thread therefore has to catch it for the log check.
  std::thread watcher([&] {
    for (const auto end = std::chrono::steady_clock::now() + vorn::test::kPatience;
         !tracked && std::chrono::steady_clock::now() < end;) {
      // The lock is released at the end of this statement, before the sleep, so the sequence can
      // add and remove its entries in between.
      if (auto lock = states_.pids->pids.lock(); lock && (**lock).count("dream")) tracked = (**lock).at("dream").pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // The phase is copied in the hook because the steps that follow replace it. By the end it is
  // idle again.
  std::optional<std::string> after_dream;
  options.after_step = [&](const kn::MaintenanceStepOutcome& o) {
    if (o.step == "dream") after_dream = sc::brain_ops_status().phase;
  };
  auto outcomes = kn::run_maintenance_sequence(brain(), *states_.pids, *states_.pressure, options);
  // Has to come before the first assertion that can leave the test, since destroying a thread that
  // was not joined ends the program. It also makes the pid safe to read.
  watcher.join();
  ASSERT_TRUE(outcomes);
  EXPECT_EQ((*outcomes)[0].note, "wait failed: dream timed out after 1s");
  EXPECT_FALSE((*outcomes)[0].ok);
  EXPECT_EQ(after_dream, "timed_out");
  ASSERT_TRUE(tracked);
  EXPECT_TRUE(logs.has("WARN|brain maintenance[dream]: timed out after 1s \u2014 killing pid=" + std::to_string(*tracked)));
  EXPECT_TRUE((*outcomes)[1].ok);
  EXPECT_EQ(sc::brain_ops_status().phase, "idle");
  EXPECT_TRUE(vorn::test::wait_for_no_descendants(vorn::test::kPatience).empty());
}

// Being skipped is a normal answer with a text for the user. Only a missing engine is an error.
TEST_F(Consolidation, ConsolidateNowAnswersItsSkipsAndTheEngineError) {
  vorn::ProjectState project;
  states_.activity->seed_in_progress = true;
  auto seed = kn::brain_consolidate_now(*states_.activity, project, *states_.pids, *states_.pressure, standin());
  ASSERT_TRUE(seed);
  EXPECT_EQ(*seed, "a history-import seed is in progress \u2014 consolidation skipped");
  EXPECT_FALSE(fs::exists(fake_dir() / "calls"));
  states_.activity->seed_in_progress = false;

  states_.activity->consolidation_running = true;
  EXPECT_EQ(kn::brain_consolidate_now(*states_.activity, project, *states_.pids, *states_.pressure, standin()).value(),
            "consolidation already running \u2014 skipped");
  states_.activity->consolidation_running = false;

  auto missing = standin();
  missing.resolve_bins = [] { return vorn::Result<cfg::BrainBins>(vorn::err(cfg::BRAIN_BINS_NOT_FOUND_TEXT)); };
  auto r = kn::brain_consolidate_now(*states_.activity, project, *states_.pids, *states_.pressure, missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "vornbrain.js not found \u2014 brain write unavailable");
  // The flag must be cleared on the error path too, or each later call would answer that a
  // consolidation is already running.
  EXPECT_FALSE(states_.activity->consolidation_running.load());
}

namespace {

// Clocks that a test sets by hand, plus a count of started jobs. The hour is separate from the
// Unix time, so changing one does not move the other.
struct FakeTime {
  std::int64_t now = 1'750'000'000;
  int hour = 12;
  std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
  int jobs = 0;
};

// Builds an environment whose functions refer to the given FakeTime, which must therefore outlive
// it. Changes to the clock take effect at the next pass without building it again.
kn::ConsolidatorEnv env_of(FakeTime& t, kn::MaintenanceOptions options, bool run_jobs) {
  kn::ConsolidatorEnv env;
  env.now_unix_secs = [&t] { return t.now; };
  env.local_hour = [&t] { return t.hour; };
  env.steady_now = [&t] { return t.steady; };
  // The job itself clears the running flag at its end. When it is only counted and not run, the
  // test has to reset the flag before the next pass.
  env.spawn_job = [&t, run_jobs](std::function<void()> job) {
    ++t.jobs;
    if (run_jobs) job();
  };
  env.maintenance = std::move(options);
  return env;
}

}  // namespace

// Closes one gate at a time and opens it again before the next block. No pass may start a job, and
// the log line tells which gate stopped it.
TEST_F(Consolidation, ThePassGatesInOrder) {
  FakeTime t;
  LogCapture logs;
  auto env = env_of(t, standin(), false);
  auto pass = [&] { kn::consolidator_pass(brain(), states_, env); };

  // One second too early is enough to stop the pass, and this gate is silent.
  states_.activity->consolidation_not_before = t.now + 1;
  pass();
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(t.jobs, 0);
  states_.activity->consolidation_not_before = 0;

  states_.activity->seed_in_progress = true;
  pass();
  EXPECT_TRUE(logs.has("INFO|brain_consolidator: a history-import seed is in progress \u2014 deferring this pass"));
  EXPECT_TRUE(logs.has("INFO|brain maintenance: next background consolidation deferred by a fresh seed (+1800s)"));
  // A seed does more than skip one pass: it moves the earliest next run to 1800 seconds from now.
  EXPECT_EQ(states_.activity->consolidation_not_before.load(), static_cast<std::uint64_t>(t.now) + 1800);
  states_.activity->seed_in_progress = false;
  // Without this reset the passes below would end silently at the first gate, and their log lines
  // would never appear.
  states_.activity->consolidation_not_before = 0;

  // Elevated is already enough to skip, not just High. The 61.6 is shown as 62%.
  set_pressure(PressureLevel::Elevated, 2048, 61.6f);
  pass();
  EXPECT_TRUE(logs.has(
      "INFO|brain_consolidator: skipped this pass \u2014 system pressure is Elevated (ram=2048MB avail, cpu=62%)"));
  set_pressure(PressureLevel::Normal, 8000, 3.0f);

  states_.missions->active = true;
  pass();
  EXPECT_TRUE(logs.has("INFO|brain_consolidator: skipped this pass \u2014 a user mission is active"));
  states_.missions->active = false;

  states_.activity->consolidation_running = true;
  // Hour 23 lies in the night window, so the pass gets as far as the check for another run.
  t.hour = 23;
  pass();
  EXPECT_TRUE(logs.has("INFO|brain_consolidator: skipped (another run in progress)"));
  states_.activity->consolidation_running = false;
  EXPECT_EQ(t.jobs, 0);
}

TEST_F(Consolidation, TheNightWindowAndIdleMinutes) {
  FakeTime t;
  LogCapture logs;
  auto env = env_of(t, standin(), false);
  {
    auto lock = states_.pressure->inner.lock_ignoring_poison();
    // One second short of 30 minutes. Idle time counts whole minutes and rounds down, so this is
    // 29.
    lock->last_not_normal = t.steady - std::chrono::minutes(29) - std::chrono::seconds(59);
  }
  EXPECT_EQ(kn::normal_pressure_idle_minutes(*states_.pressure, t.steady), 29u);
  const std::string skip =
      "INFO|brain_consolidator: skipped this pass \u2014 outside the 22:00-08:00 night window and only 29 min of "
      "Normal-pressure idle (need 30+)";
  struct Case {
    int hour;
    bool runs;
  };
  // The edges of the window: 22 is in and 8 is out. Hours 22, 7 and 0 start a job, which makes
  // three in all.
  for (Case c : {Case{21, false}, Case{22, true}, Case{7, true}, Case{8, false}, Case{0, true}, Case{12, false}}) {
    // Log lines and jobs add up over the loop, so each hour is judged by the difference it makes.
    const std::size_t skips = logs.count(skip);
    const int jobs = t.jobs;
    t.hour = c.hour;
    kn::consolidator_pass(brain(), states_, env);
    EXPECT_EQ(t.jobs - jobs, c.runs ? 1 : 0) << c.hour;
    EXPECT_EQ(logs.count(skip) - skips, c.runs ? 0u : 1u) << c.hour;
    states_.activity->consolidation_running = false;  // the job was not run
  }
  // Thirty idle minutes open the day as well; a pressure never above Normal is idle for ever.
  t.steady += std::chrono::seconds(1);
  // Outside the window, but the added second completes 30 minutes, and that alone is enough. It is
  // the fourth job after the three of the table.
  t.hour = 8;
  kn::consolidator_pass(brain(), states_, env);
  EXPECT_EQ(t.jobs, 4);
  states_.activity->consolidation_running = false;
  // Without a recorded time there is nothing to count from, and the largest value is returned so
  // that every minimum is met.
  states_.pressure->inner.lock_ignoring_poison()->last_not_normal.reset();
  EXPECT_EQ(kn::normal_pressure_idle_minutes(*states_.pressure, t.steady), std::numeric_limits<std::uint64_t>::max());
  t.hour = 14;
  kn::consolidator_pass(brain(), states_, env);
  EXPECT_EQ(t.jobs, 5);
  states_.activity->consolidation_running = false;
}

TEST_F(Consolidation, A22OClockPassRunsTheRealSequence) {
  auto options = real_engine();
  if (!options) GTEST_SKIP() << "no development engine";
  FakeTime t;
  t.hour = 22;
  {
    auto lock = states_.pressure->inner.lock_ignoring_poison();
    // Too short for the idle rule, so only the hour of 22 can let this pass through.
    lock->last_not_normal = t.steady - std::chrono::minutes(29);
  }
  LogCapture logs;
  // Jobs run inside the call here, so the whole sequence has finished when the pass returns.
  kn::consolidator_pass(brain(), states_, env_of(t, *options, true));
  EXPECT_EQ(t.jobs, 1);
  EXPECT_TRUE(logs.has("INFO|brain maintenance: 5/5 steps ok (dream=ok, prune=ok, compress=ok, interlink=ok, "
                       "profile-update=ok)"));
  EXPECT_FALSE(states_.activity->consolidation_running.load());
}

TEST_F(Consolidation, EachPassWorksOnTheBrainActiveAtThatPass) {
  // The loop was started on brain(); the active brain has moved since.
  const fs::path moved = tmp_.path / "moved";
  fs::create_directories(moved / ".fake");
  FakeTime t;
  t.hour = 23;
  auto env = env_of(t, standin(), true);
  // Asked at each pass, and its answer takes the place of the path that the pass was given.
  env.current_brain = [&moved] { return moved.string(); };
  kn::consolidator_pass(brain(), states_, env);
  EXPECT_EQ(t.jobs, 1);
  EXPECT_NE(read_file_text(moved / ".fake" / "calls").find("dream"), std::string::npos);
  EXPECT_FALSE(fs::exists(fake_dir() / "calls"));
}

TEST_F(Consolidation, TrackedMaintenanceProcessesAreKilledWithTheirTrees) {
  LogCapture logs;
  // With an empty map the call does nothing and logs nothing.
  kn::kill_tracked_maintenance_pids(*states_.pids);
  EXPECT_TRUE(logs.lines().empty());

  vorn::platform::SpawnOptions o;
  // The shell starts one sleep in the background and one in front. Killing just the shell would
  // leave a sleep running, which the last process check would find.
  o.argv = {"/bin/sh", "-c", "sleep 300 & sleep 300"};
  auto child = vorn::platform::Child::spawn(o);
  ASSERT_TRUE(child);
  const auto pid = static_cast<std::uint32_t>(child->pid());
  // The shell has started its background job: a tree to kill.
  ASSERT_TRUE(vorn::test::eventually([] { return vorn::test::live_descendants().size() >= 2; }));
  (**states_.pids->pids.lock())["dream"] = vorn::tracked_process(*child);
  kn::kill_tracked_maintenance_pids(*states_.pids);
  EXPECT_TRUE(logs.has("INFO|kill_tracked_maintenance_pids: tree-killing pid=" + std::to_string(pid)));
  // The kill does not collect the exit status. The test still owns the child and waits for it
  // here, with signal 9 as the proof of how it ended.
  auto status = child->wait_for(vorn::test::kPatience);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, 9);
  EXPECT_TRUE(vorn::test::wait_for_no_descendants(vorn::test::kPatience).empty());
  // The map is left as it was.
  EXPECT_EQ(states_.pids->pids.lock().value()->size(), 1u);
}

// A program that cannot be started counts as a failed step, not as an error of the sequence. The
// sequence itself fails only when the engine cannot be resolved.
TEST_F(Consolidation, AStepThatCannotStartFailsAndTheNextOnesStillRun) {
  auto options = standin();
  options.resolve_bins = [] { return vorn::Result<cfg::BrainBins>(cfg::BrainBins{"/nonexistent/node", "x.js"}); };
  LogCapture logs;
  auto outcomes = kn::run_maintenance_sequence(brain(), *states_.pids, *states_.pressure, options);
  ASSERT_TRUE(outcomes);
  ASSERT_EQ(outcomes->size(), 5u);
  for (const auto& o : *outcomes) {
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.note.rfind("spawn failed: ", 0), 0u) << o.note;
  }
  EXPECT_TRUE(logs.has("WARN|brain maintenance[dream]: " + (*outcomes)[0].note + " (continuing)"));
  EXPECT_TRUE(states_.pids->pids.lock().value()->empty());
}

TEST_F(Consolidation, TheLoopRunsAPassEveryIntervalAfterTheFirstInterval) {
  // The loop never ends: everything it holds is shared with it, not borrowed.
  auto jobs = std::make_shared<std::atomic<int>>(0);
  kn::ConsolidatorEnv env;
  env.now_unix_secs = [] { return std::int64_t{1'750'000'000}; };
  // Always inside the night window, so the time of day cannot hold a pass back while the test
  // runs.
  env.local_hour = [] { return 23; };
  env.steady_now = [] { return std::chrono::steady_clock::now(); };
  auto activity = std::make_shared<vorn::commands::brain::BrainActivity>();
  // Both pointers are captured by value, because the loop may call this after the test has
  // returned. The activity is the same object the loop checks, so clearing its flag here opens the
  // next pass.
  env.spawn_job = [jobs, activity](std::function<void()>) {
    ++*jobs;
    activity->consolidation_running = false;  // the job is not run; the next pass may start one
  };
  kn::ConsolidatorStates own{std::make_shared<vorn::MaintenancePidState>(), std::make_shared<vorn::SystemPressureState>(),
                             std::make_shared<vorn::MissionsActiveState>(), activity};
  // A short interval of 300 ms, so the three jobs awaited below take about a second.
  kn::spawn_brain_consolidator(brain(), own, env, std::chrono::milliseconds(300));
  EXPECT_EQ(jobs->load(), 0) << "no pass before the first interval";
  vorn::test::eventually([&] { return jobs->load() >= 3; });
  EXPECT_GE(jobs->load(), 3);
  // Every later pass is skipped while a mission runs: once one pass said so
  // (passes run one after the other), no job starts any more.
  LogCapture logs;
  own.missions->active = true;
  EXPECT_TRUE(vorn::test::eventually(
      [&] { return logs.has("INFO|brain_consolidator: skipped this pass \u2014 a user mission is active"); }));
  // Read only after the skip was logged. A pass that was already past the mission check could
  // otherwise still add a job.
  const int stopped_at = jobs->load();
  // Longer than two intervals of 300 ms, so at least two more passes have had the chance to start
  // a job.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(jobs->load(), stopped_at);
}
