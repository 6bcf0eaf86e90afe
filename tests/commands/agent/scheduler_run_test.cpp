// test-labels: integ
// The scheduler's tick with an injected clock, and the runs it fires of the
// fake `claude` (tests/fakes/fake_agent.py) on this test's PATH: what fires
// when, what the tool is given, what the interface receives, and that every
// way a run ends gives back its process, registration, running entry and slot.
#include "commands/agent/scheduler_run.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/limits/slot_limiter.hpp"
#include "commands/agent/lifecycle.hpp"
#include "support/event_sink.hpp"
#include "support/fake_agent.hpp"
#include "support/log_capture.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"
#include "support/patience.hpp"

using namespace std::chrono_literals;
using namespace vorn;
using namespace vorn::commands::agent;
using nlohmann::json;
using vorn::test::FakeAgentPath;
using vorn::test::FakeAgentScript;
using SystemClock = std::chrono::system_clock;

namespace fs = std::filesystem;

namespace {

// All tests share the day 2024-03-04 so that run ids can be written out by hand: 10:00:05 UTC is
// 1709546405 seconds after the epoch, the number in "sched-X-1709546405".
SystemClock::time_point utc(int h, int mi, int s, int ms = 0) {
  using namespace std::chrono;
  return sys_days{year{2024} / March / 4} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

// The extra pair of braces around the text block makes "content" a JSON array holding one object;
// without it the block itself would become the value.
std::string assistant_line(const std::string& text) {
  return json{{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", text}}}}}}}.dump();
}

// Carries no assistant text, so a run that prints nothing else ends with the fallback text
// "Routine terminee (agent ...)".
const std::string INIT_LINE = R"({"type":"system","subtype":"init"})";

class ScheduledRuns : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    // `claude` is found on this process's PATH, as in the application. Each
    // test runs in a process of its own, before any thread is started.
    ::setenv("PATH", fake_.path_value().c_str(), 1);
    ::setenv("VORN_FAKE_AGENT_RECORD", fake_.record_file().c_str(), 1);
    ::unsetenv("VORN_FAKE_AGENT_SCENARIO");
    app_ = sink_.handle(states_);
  }
  // Runs after every test, so each one must end what it fired before it returns. A tool still
  // asleep for 600 s would show up here as a registered pid and a held slot.
  void TearDown() override {
    // Every run has ended: nothing registered, nothing running, every slot back.
    EXPECT_TRUE(pids_->pids.lock_ignoring_poison()->empty());
    EXPECT_EQ(mission_slots().in_use(), 0u);
    // The loop tests drive spawn_scheduler_tick and leave tick_ empty, so there is no running set
    // to look at.
    if (tick_) {
      EXPECT_TRUE(tick_->running()->ids.lock_ignoring_poison()->empty());
    }
    NoLeftoverProcesses::TearDown();
  }

  // An agent due every minute that works in a folder of its own, which
  // holds its scenario when one is given.
  ScheduledAgent agent(const std::string& id, const std::string& name,
                       std::optional<FakeAgentScript> script = std::nullopt) {
    // The folder is named after the id, so two agents of one test need different ids or they would
    // share a folder and its scenario.
    fs::path folder = tmp_.path / id;
    fs::create_directories(folder);
    if (script) script->write_to(folder);
    // Without a permission mode the tool is started with "--permission-mode acceptEdits"; a test
    // that wants something else changes the returned copy before scheduling it.
    return ScheduledAgent{id, name, "* * * * *", "Review the code.", "sonnet", folder.string(), std::nullopt};
  }

  // Replaces the whole list of agents. The tick is built on the first call from the app_ of that
  // moment, so a test that swaps app_ does so beforehand, and limits given to a later call have no
  // effect.
  void schedule(std::vector<ScheduledAgent> agents, MissionLimits limits = {}) {
    **schedule_->agents.lock() = std::move(agents);
    if (!tick_) tick_.emplace(app_, schedule_, pids_, limits);
  }

  // Counts announcements, not processes: the event is sent during the tick, while the tool may
  // start later or fail to start.
  std::size_t fired() { return sink_.named("agent://scheduled-run").size(); }
  // The application's mission slots, which its scheduled runs take.
  limits::SlotLimiter& mission_slots() { return agent_mission_slots(app_)->limiter; }
  // Keyed by agent id ("a1"), unlike registered(), which takes the run id ("sched-X-1709546405").
  bool running(const std::string& id) { return tick_->running()->ids.lock_ignoring_poison()->contains(id); }
  bool registered(const std::string& key) { return pids_->pids.lock_ignoring_poison()->contains(key); }
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = vorn::test::kPatience) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the time limit, so it is checked at least once, and once more
    // after the last sleep. The steady clock keeps changes of the wall clock out of the wait.
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Waits for the run's done event and for the run to let go of its agent.
  void wait_done(const std::string& run_id, const std::string& agent_id,
                 std::chrono::milliseconds limit = vorn::test::kPatience) {
    // A failed ASSERT_ leaves this helper but not the calling test, which goes on to its next
    // line.
    ASSERT_TRUE(sink_.wait_for("agent://done/" + run_id, limit)) << run_id;
    ASSERT_TRUE(wait_until([&] { return !running(agent_id); })) << agent_id;
  }

  FakeAgentPath fake_;
  vorn::test::TempDir tmp_;
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  std::shared_ptr<SchedulerState> schedule_ = std::make_shared<SchedulerState>();
  std::shared_ptr<AgentPidState> pids_ = std::make_shared<AgentPidState>();
  vorn::test::EventSink sink_;
  AppHandle app_;
  // Declared last and so destroyed first, while the handle and the shared states it was built from
  // still exist.
  std::optional<SchedulerTick> tick_;
};

}  // namespace

TEST_F(ScheduledRuns, FiresOncePerMinuteAndNeverBesideItsOwnRunningRun) {
  // The 600 s sleep keeps this run going through all the ticks below, so that the tick at 10:01
  // meets it still active.
  schedule({agent("a1", "X", FakeAgentScript().out(INIT_LINE).sleep(600s))});
  vorn::test::LogCapture logs;

  const auto t0 = utc(10, 0, 5, 250);
  tick_->tick(t0);
  // The id takes the tick's whole seconds: 10:00:05.250 gives 1709546405, and the 250 ms remain
  // visible in scheduledAt alone.
  const std::string run1 = "sched-X-1709546405";
  // Read without waiting: both events are sent before tick() returns, the step first and the
  // announcement second.
  ASSERT_EQ(sink_.all().size(), 2u);
  EXPECT_EQ(sink_.all()[0].name, "agent://step/" + run1);
  EXPECT_EQ(sink_.all()[0].payload, R"({"kind":"system","name":"scheduler","summary":"Routine planifiee — agent X"})");
  EXPECT_EQ(sink_.all()[1].name, "agent://scheduled-run");
  EXPECT_EQ(sink_.all()[1].payload, R"({"agentId":"a1","agentName":"X","missionId":")" + run1 +
                                        R"(","scheduledAt":"2024-03-04T10:00:05.250+00:00"})");
  EXPECT_TRUE(logs.has("INFO|Scheduler: firing agent 'X' (cron: * * * * *)"));
  // Polled because the process is started apart from the tick, so its registration may come after
  // tick() has returned.
  ASSERT_TRUE(wait_until([&] { return registered(run1); }));
  EXPECT_EQ(mission_slots().in_use(), 1u);
  EXPECT_EQ(*agent_run_live_ids(*pids_), std::vector<std::string>{run1});

  // Later ticks of the same minute do nothing; the next minute finds the run
  // still going and skips the agent.
  tick_->tick(utc(10, 0, 15));
  // The last millisecond of the minute still belongs to the firing at 10:00:05.
  tick_->tick(utc(10, 0, 59, 999));
  EXPECT_EQ(fired(), 1u);
  // Less than 60 s after the firing, yet a new minute: what counts is the minute on the clock, not
  // the time elapsed.
  tick_->tick(utc(10, 1, 3));
  EXPECT_EQ(fired(), 1u);
  // Shows that the agent was due and was passed over; an unchanged count alone would look the same
  // if the minute had not been examined.
  EXPECT_TRUE(logs.has("INFO|Scheduler: skipping agent 'X' (id=a1) \u2014 previous run still active"));

  // Ended through its key, the run reports as usual and the agent may fire again.
  ASSERT_TRUE(wait_until([&] { return fake_.runs().size() == 1; }));
  // The wait above lets the fake write its record before it is killed. Otherwise the later wait
  // for two records could come up one short.
  ASSERT_TRUE(agent_run_kill(run1, *pids_));
  wait_done(run1, "a1");
  // A killed tool has no exit code of its own and is reported as -1. The init line held no text,
  // hence the fallback result, and the kill counts as an ordinary end without an error event.
  EXPECT_EQ(sink_.payload("agent://done/" + run1), R"j({"exit_code":-1,"result":"Routine terminee (agent X)","routine":true})j");
  EXPECT_TRUE(sink_.named("agent://error/" + run1).empty());
  EXPECT_EQ(mission_slots().in_use(), 0u);

  tick_->tick(utc(10, 2, 1));
  const std::string run2 = "sched-X-1709546521";
  ASSERT_EQ(fired(), 2u);
  ASSERT_TRUE(wait_until([&] { return fake_.runs().size() == 2; }));
  // The second run sleeps for 600 s too and has to be ended here, or TearDown would find it.
  ASSERT_TRUE(agent_run_kill(run2, *pids_));
  wait_done(run2, "a1");
}

TEST_F(ScheduledRuns, WithEveryMissionSlotHeldTheFiringIsLost) {
  schedule({agent("a1", "X")});
  std::vector<limits::SlotGuard> held;
  // Takes all twelve slots from the limiter the tick itself uses, so the firing would need a
  // thirteenth. The guards keep them until the vector is cleared.
  for (int i = 0; i < 12; ++i) held.push_back(*mission_slots().try_acquire());
  vorn::test::LogCapture logs;

  tick_->tick(utc(10, 0, 5));
  EXPECT_TRUE(logs.has("WARN|Scheduler: skipping agent 'X' (id=a1) \u2014 mission limit reached (12 concurrent "
                       "missions active)"));
  // The slot is refused before anything is announced: neither a step nor a scheduled-run event
  // goes out, and the agent is not marked as running.
  EXPECT_TRUE(sink_.all().empty());
  EXPECT_FALSE(running("a1"));

  // Slots free again later in the minute: the firing is not retried.
  held.clear();
  // 10:00:25 lies in the minute already spent by the refused tick at 10:00:05, so the free slots
  // change nothing.
  tick_->tick(utc(10, 0, 25));
  EXPECT_TRUE(sink_.all().empty());

  // The next minute it fires, and the fake's usual run ends with its last text.
  tick_->tick(utc(10, 1, 5));
  const std::string run = "sched-X-1709546465";
  wait_done(run, "a1");
  EXPECT_EQ(sink_.payload("agent://done/" + run), R"j({"exit_code":0,"result":"Done.","routine":true})j");
  // One process in all: the refused firing did not start the tool.
  EXPECT_EQ(fake_.runs().size(), 1u);
}

TEST_F(ScheduledRuns, TheToolIsGivenTheModelPermissionPromptAndFolder) {
  auto reviewer = agent("a1", "Reviewer");
  // The match is case-sensitive, and an unmatched tier falls back to sonnet, as the arguments
  // checked below show.
  reviewer.model_tier = "Opus";  // only "opus" exactly is opus
  auto helper = agent("a2", "Helper");
  helper.model_tier = "haiku";
  helper.system_prompt = "";
  helper.permission_mode = "full";
  helper.project_root = "";  // no project at load: the application's own folder
  schedule({reviewer, helper});

  // The audit line goes to our standard error.
  vorn::test::TempDir err_dir;
  const fs::path err_file = err_dir.path / "stderr";
  // Keeps a copy of descriptor 2 so it can be put back afterwards. Redirecting the descriptor
  // itself catches the line whichever stream or call writes it.
  int saved = ::dup(2);
  int file = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, 2);
  ::close(file);
  // One tick fires both agents, so their ids share the second and differ by name.
  tick_->tick(utc(10, 0, 5));
  // Should a wait fail, it returns from wait_done alone, so the lines restoring standard error are
  // still reached.
  wait_done("sched-Reviewer-1709546405", "a1");
  wait_done("sched-Helper-1709546405", "a2");
  ::dup2(saved, 2);
  ::close(saved);

  auto runs = fake_.runs();
  ASSERT_EQ(runs.size(), 2u);
  // The two tools run side by side and may be recorded in either order. Sorting by argument count
  // settles it: Reviewer has 8 arguments and Helper 7, so Reviewer comes first.
  std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.args.size() > b.args.size(); });
  EXPECT_EQ(runs[0].tool, "claude");
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-p", "--model", "sonnet", "--output-format", "stream-json",
                                                     "--verbose", "--permission-mode", "acceptEdits"}));
  // The prompt travels on standard input and does not appear among the arguments.
  EXPECT_EQ(runs[0].stdin_text,
            "[Routine planifiee]\n\nAgent: Reviewer\n\nReview the code.\n\nDo the task. Be autonomous.");
  EXPECT_EQ(runs[0].cwd, (tmp_.path / "a1").string());
  EXPECT_EQ(runs[1].args, (std::vector<std::string>{"-p", "--model", "haiku", "--output-format", "stream-json",
                                                     "--verbose", "--dangerously-skip-permissions"}));
  // An empty system prompt keeps its place in the template, which leaves four line breaks in a
  // row.
  EXPECT_EQ(runs[1].stdin_text, "[Routine planifiee]\n\nAgent: Helper\n\n\n\nDo the task. Be autonomous.");
  EXPECT_EQ(runs[1].cwd, fs::current_path().string());

  const std::string err = vorn::test::read_file_text(err_file);
  EXPECT_NE(err.find("[vorn][AUDIT] scheduler: agent 'Helper' (id=sched-Helper-1709546405) running with "
                     "--dangerously-skip-permissions (permission_mode=Some(\"full\")). This was explicitly configured "
                     "in the agent JSON (permissionMode field).\n"),
            std::string::npos)
      << err;
  // The audit line is reserved for the agent that skips permissions; Reviewer, with no mode set,
  // leaves none.
  EXPECT_EQ(err.find("agent 'Reviewer'"), std::string::npos);
}

TEST_F(ScheduledRuns, TheEndPayloadCarriesTheExitCodeAndTheLastAssistantText) {
  // The name doubles as agent id, folder and part of the run id, so it must be unique among the
  // cases.
  struct Case {
    const char* name;
    FakeAgentScript script;
    std::string done;
  };
  // The last non-empty assistant text wins: "B" replaces "A", an empty text does not, and the "R"
  // of the result line is not used. With no such text the fallback appears, even when the tool
  // reports an error, and the exit code is passed on as it is.
  std::vector<Case> cases{
      {"two-texts",
       FakeAgentScript().out(INIT_LINE).out(assistant_line("A")).out(assistant_line("B")).out(
           R"({"type":"result","is_error":false,"result":"R"})"),
       R"j({"exit_code":0,"result":"B","routine":true})j"},
      {"empty-after",
       FakeAgentScript()
           .out(R"({"type":"assistant","message":{"content":[{"type":"text","text":"A"},{"type":"text","text":""}]}})")
           .exit(3),
       R"j({"exit_code":3,"result":"A","routine":true})j"},
      {"silent-fail", FakeAgentScript().exit(1), R"j({"exit_code":1,"result":"Routine terminee (agent silent-fail)","routine":true})j"},
      {"reported-error",
       FakeAgentScript().out(R"({"type":"result","is_error":true,"result":"It broke."})").err("boom\n"),
       R"j({"exit_code":0,"result":"Routine terminee (agent reported-error)","routine":true})j"},
  };
  std::vector<ScheduledAgent> agents;
  for (auto& c : cases) agents.push_back(agent(c.name, c.name, c.script));
  schedule(agents);
  // All four cases fire in one tick and run side by side, well within the twelve slots.
  tick_->tick(utc(10, 0, 5));
  for (auto& c : cases) {
    const std::string run = std::string("sched-") + c.name + "-1709546405";
    wait_done(run, c.name);
    EXPECT_EQ(sink_.payload("agent://done/" + run), c.done) << c.name;
  }
  // Leaves time for a stray late event to arrive, since there is nothing to wait for when none is
  // expected.
  std::this_thread::sleep_for(100ms);
  // An ordinary run sends its end alone, whatever its exit code.
  for (auto& c : cases) {
    const std::string run = std::string("sched-") + c.name + "-1709546405";
    std::vector<std::string> names;
    for (auto& e : sink_.of(run)) names.push_back(e.name);
    // The exact list rules out an error event even for exit codes 1 and 3. The announcement is
    // missing from it because its name does not carry the run id.
    EXPECT_EQ(names, (std::vector<std::string>{"agent://step/" + run, "agent://done/" + run})) << c.name;
  }
}

TEST_F(ScheduledRuns, AToolThatCannotStartSendsTheErrorAloneAndFreesTheAgent) {
  vorn::test::TempDir empty;
  ::setenv("PATH", empty.path.c_str(), 1);
  // PATH now names an empty folder, replacing the one from SetUp, so no `claude` can be found when
  // the run starts.
  schedule({agent("a1", "X")});
  tick_->tick(utc(10, 0, 5));
  const std::string run = "sched-X-1709546405";
  // wait_done would time out here, because a run whose tool did not start sends no done event.
  ASSERT_TRUE(sink_.wait_for("agent://error/" + run));
  ASSERT_TRUE(wait_until([&] { return !running("a1"); }));
  // The payload is a JSON string, quotes included, so it is parsed before being compared with the
  // plain text.
  EXPECT_EQ(json::parse(sink_.payload("agent://error/" + run)),
            "scheduler spawn 'X' failed: No such file or directory (os error 2)");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sink_.named("agent://done/" + run).empty());
  EXPECT_EQ(mission_slots().in_use(), 0u);
  EXPECT_TRUE(fake_.runs().empty());
}

TEST_F(ScheduledRuns, TheDeadlineEndsTheRunWithItsWholeTree) {
  MissionLimits limits;
  // Long enough for the test to see the run registered on a busy machine.
  limits.deadline = 5000ms;
  limits.line_wait = 300ms;
  // The text "A" is printed before the deadline to show that it does not end up in the result, and
  // the grandchild is there to outlive a kill aimed at the tool alone.
  schedule({agent("a1", "X", FakeAgentScript().out(assistant_line("A")).grandchild(600s).sleep(600s))}, limits);
  vorn::test::LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  tick_->tick(utc(10, 0, 5));
  const std::string run = "sched-X-1709546405";
  ASSERT_TRUE(wait_until([&] { return registered(run); }));
  wait_done(run, "a1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, vorn::test::kPatience);  // the tool sleeps 600 s

  // The deadline message takes the place of the last text "A". Its "6h" is fixed wording, while
  // the log line below gives the 5 s actually set.
  EXPECT_EQ(sink_.payload("agent://done/" + run),
            R"j({"exit_code":-1,"result":"Routine interrompue (delai de 6h depasse, agent X)","routine":true})j");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sink_.named("agent://error/" + run).empty());
  auto lines = logs.lines();
  // Compares the beginning of the line alone, since the pid that follows differs from run to run.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind("WARN|Scheduler: agent 'X' (id=" + run + ") exceeded the 5s hard deadline \u2014 tree-killing pid ",
                   0) == 0;
  }));
  EXPECT_TRUE(vorn::test::wait_for_no_descendants(vorn::test::kPatience).empty());
}

TEST_F(ScheduledRuns, TheExitCleanUpEndsARunningScheduledRun) {
  // As in the deadline test, the grandchild makes the whole process tree matter, but here the
  // limits are the default ones and the end comes from outside.
  schedule({agent("a1", "X", FakeAgentScript().out(INIT_LINE).grandchild(600s).sleep(600s))});
  tick_->tick(utc(10, 0, 5));
  const std::string run = "sched-X-1709546405";
  ASSERT_TRUE(wait_until([&] { return registered(run); }));
  // The grandchild starts after the first line: the tool and it run.
  ASSERT_TRUE(wait_until([] { return vorn::test::live_descendants().size() >= 2; }));

  const auto start = std::chrono::steady_clock::now();
  // Works from the registered pids, which is why the test first waits for the registration.
  kill_tracked_agent_pids(*pids_);
  wait_done(run, "a1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, vorn::test::kPatience);  // the tool sleeps 600 s
  EXPECT_TRUE(vorn::test::wait_for_no_descendants(vorn::test::kPatience).empty());
  // An end through the clean-up reads like any other end without text; it has no message of its
  // own.
  EXPECT_EQ(json::parse(sink_.payload("agent://done/" + run))["result"], "Routine terminee (agent X)");
}

TEST_F(ScheduledRuns, AFailureInsideTheRunIsReportedAfterItLetGoOfEverything) {
  // The view fails to take the run's first end payload.
  vorn::test::EventSink reported;
  auto inner = reported.handle(states_);
  // Atomic because events may come from the test's thread and from the run's, and shared because
  // the handler may be copied and all copies must see one flag.
  auto failed_once = std::make_shared<std::atomic<bool>>(false);
  app_ = AppHandle(states_, std::make_shared<AppPaths>(), [inner, failed_once](std::string_view name, std::string payload) {
    // exchange returns the old value, so the first done event throws and the second, sent while
    // the failure is handled, goes through.
    if (name.starts_with("agent://done/") && !failed_once->exchange(true)) throw std::runtime_error("the view went away");
    inner.emit_json_text(name, std::move(payload));
  });
  // Comes after app_ was replaced, since the tick is built here and takes the failing handle.
  schedule({agent("a1", "X")});
  vorn::test::LogCapture logs;
  tick_->tick(utc(10, 0, 5));
  const std::string run = "sched-X-1709546405";
  // The error event is sent last, once the run has let go of everything, so the checks on the
  // running entry and the slot below need no polling.
  ASSERT_TRUE(reported.wait_for("agent://error/" + run));
  EXPECT_EQ(reported.payload("agent://done/" + run),
            R"j({"exit_code":-1,"result":"Routine interrompue (panic du thread : the view went away)","routine":true})j");
  const std::string line = "Scheduler: agent 'X' (id=" + run + ") mission thread panicked: the view went away";
  EXPECT_EQ(json::parse(reported.payload("agent://error/" + run)), line);
  EXPECT_TRUE(logs.has("ERROR|" + line));
  EXPECT_FALSE(running("a1"));
  EXPECT_EQ(mission_slots().in_use(), 0u);
}

TEST_F(ScheduledRuns, TheLoopTicksOnTheRuntimesTimerWithTheInjectedClock) {
  fs::path folder = tmp_.path / "loop";
  fs::create_directories(folder);
  **schedule_->agents.lock() = {ScheduledAgent{"a1", "X", "0 10 * * *", "", "sonnet", folder.string(), std::nullopt}};
  // The clock is a number of milliseconds in an atomic: the test moves it while the loop reads it.
  auto now = std::make_shared<std::atomic<std::int64_t>>(
      std::chrono::duration_cast<std::chrono::milliseconds>(utc(9, 59, 50).time_since_epoch()).count());
  SchedulerTiming timing;
  // The lambda shares ownership of the number, so the clock stays valid for a loop that is still
  // ticking when the test body ends.
  timing.now = [now] { return SystemClock::time_point{std::chrono::milliseconds(now->load())}; };
  timing.interval = 20ms;
  // Here the loop makes its own ticks; schedule() is not used and tick_ stays empty.
  spawn_scheduler_tick(app_, schedule_, pids_, timing);

  std::this_thread::sleep_for(300ms);  // many ticks at 09:59: nothing matches
  EXPECT_EQ(fired(), 0u);
  now->store(std::chrono::duration_cast<std::chrono::milliseconds>(utc(10, 0, 1).time_since_epoch()).count());
  ASSERT_TRUE(sink_.wait_for("agent://done/sched-X-1709546401"));
  // At 20 ms a tick this leaves room for about fifteen more at 10:00:01, all within the minute
  // that has already fired.
  std::this_thread::sleep_for(300ms);  // more ticks in the same minute fire nothing more
  EXPECT_EQ(fired(), 1u);
  EXPECT_EQ(fake_.runs().size(), 1u);
  // Polled, because the done event may be seen before the slot is back.
  EXPECT_TRUE(wait_until([&] { return mission_slots().in_use() == 0; }));
}

TEST_F(ScheduledRuns, ATickThatThrowsCostsItsMinuteButNotTheLoop) {
  fs::path folder = tmp_.path / "loop";
  fs::create_directories(folder);
  **schedule_->agents.lock() = {ScheduledAgent{"a1", "X", "* * * * *", "", "sonnet", folder.string(), std::nullopt}};
  // The interface refuses the first announcement of a scheduled run.
  vorn::test::EventSink reported;
  auto inner = reported.handle(states_);
  auto refused = std::make_shared<std::atomic<bool>>(false);
  app_ = AppHandle(states_, std::make_shared<AppPaths>(), [inner, refused](std::string_view name, std::string payload) {
    // This event is sent from within the tick, so the exception ends the tick itself and not the
    // run's thread, as a refused done event would.
    if (name == "agent://scheduled-run" && !refused->exchange(true)) throw std::runtime_error("the view went away");
    inner.emit_json_text(name, std::move(payload));
  });
  auto now = std::make_shared<std::atomic<std::int64_t>>(
      std::chrono::duration_cast<std::chrono::milliseconds>(utc(10, 0, 1).time_since_epoch()).count());
  SchedulerTiming timing;
  timing.now = [now] { return SystemClock::time_point{std::chrono::milliseconds(now->load())}; };
  timing.interval = 20ms;
  vorn::test::LogCapture logs;
  spawn_scheduler_tick(app_, schedule_, pids_, timing);
  // The clock stands still at 10:00:01, so later ticks find the minute spent by the failed one and
  // do not try the agent again.
  ASSERT_TRUE(wait_until([&] { return logs.has("ERROR|Scheduler: tick failed: the view went away"); }));
  EXPECT_EQ(mission_slots().in_use(), 0u);  // the refused run gave its slot back
  // The next minute fires as usual.
  now->store(std::chrono::duration_cast<std::chrono::milliseconds>(utc(10, 1, 1).time_since_epoch()).count());
  // The refusal was used up by the first announcement, so the one at 10:01:01 passes, and its run
  // id ends in 1709546461.
  ASSERT_TRUE(reported.wait_for("agent://done/sched-X-1709546461", 10s));
  EXPECT_TRUE(wait_until([&] { return mission_slots().in_use() == 0; }));
}
