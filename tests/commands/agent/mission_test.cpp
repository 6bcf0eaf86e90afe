// test-labels: integ
// Missions against the fake `claude` and `codex` (tests/fakes/fake_agent.py)
// on this test's PATH: what the tool is given, what the interface receives,
// and that every way a run ends leaves no process, file or slot behind.
#include "commands/agent/mission.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/limits/slot_limiter.hpp"
#include "base/private_temp_dir.hpp"
#include "commands/agent/extra_roots.hpp"
#include "commands/agent/lifecycle.hpp"
#include "commands/agent/line_reader.hpp"
#include "commands/agent/mission_slots.hpp"
#include "ipc/project_registry.hpp"
#include "support/event_sink.hpp"
#include "support/fake_agent.hpp"
#include "support/log_capture.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"
#include "support/patience.hpp"
#include "support/thread_count.hpp"

using namespace std::chrono_literals;
using namespace vorn;
using namespace vorn::commands::agent;
using nlohmann::json;
using vorn::ipc::records::AgentRunRequest;
using vorn::test::FakeAgentPath;
using vorn::test::FakeAgentScript;

namespace fs = std::filesystem;

namespace {

using Event = vorn::test::SentEvent;
using vorn::test::EventSink;

std::string ends_of(const std::vector<Event>& events) {
  std::string kinds;
  for (auto& e : events) {
    std::string n = e.name.substr(std::string("agent://").size());
    kinds += n.substr(0, n.find('/')) + " ";
  }
  return kinds;
}

// The settings files of one mission in the private temporary folder (which
// other tests running at the same time share).
std::vector<fs::path> settings_files(const std::string& mission) {
  // The error code makes a folder that cannot be opened count as holding no files instead of
  // throwing.
  std::vector<fs::path> out;
  std::error_code ec;
  // The closing '-' keeps "m-1" from matching the files of "m-10". The files of "m-1-x" would
  // still match "m-1", so a mission whose files are counted needs an id that no other begins with.
  const std::string prefix = "vorn-extra-roots-settings-" + sanitize_file_stem(mission) + "-";
  for (auto& e : fs::directory_iterator(private_temp_dir_path(), ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  return out;
}

// Runs missions in this process against the fake tools. A test builds a request, launches it, and
// then follows the run through three shared places: the events in `sink_`, the entries in `pids_`
// and the mission slots. Events alone do not show that a run is over, because it still has to give
// back its slot and its entry after them, so tests wait on those as well.
class Missions : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    // The tools are found on this process's PATH, as in the application.
    // Each test runs in a process of its own, before any thread is started.
    ::setenv("PATH", fake_.path_value().c_str(), 1);
    ::setenv("VORN_FAKE_AGENT_RECORD", fake_.record_file().c_str(), 1);
    project_ = tmp_.path / "project";
    // `wt` is where requests run by default, and `lib` lies beside it to serve as an extra
    // readable root. Both are inside the project entered as open below.
    fs::create_directories(project_ / "wt");
    fs::create_directories(project_ / "lib");
    registry_->inner.lock_ignoring_poison()->open.push_back({std::string(40, 'a'), project_.string(), std::nullopt});
    // `app_` is an empty handle until here. From now on, what a run emits through it lands in
    // `sink_`.
    app_ = sink_.handle(states_);
  }
  void TearDown() override {
    // Every run ends: nothing registered, every slot back (a run's last
    // steps follow its events).
    vorn::test::eventually(
        [&] { return pids_->pids.lock_ignoring_poison()->empty() && mission_slots().in_use() == 0; });
    // The wait above gives up quietly when its time is over. These checks then tell which of the
    // two, an entry or a slot, was left behind.
    EXPECT_TRUE(pids_->pids.lock_ignoring_poison()->empty());
    EXPECT_EQ(mission_slots().in_use(), 0u);
    // Comes last, so that the look for leftover processes happens after the runs have had their
    // time to end.
    NoLeftoverProcesses::TearDown();
  }

  // Fields not set here stay absent. For `claude` this matters: an absent permission mode puts
  // "--permission-mode acceptEdits" on the command line. Tests that script the fake pass an empty
  // model and write their script into the request's worktree.
  AgentRunRequest request(const std::string& id, const std::string& tool, const std::string& model) {
    AgentRunRequest r;
    r.id = id;
    r.worktree_path = (project_ / "wt").string();
    r.tool = tool;
    r.model = model;
    r.task = "T";
    return r;
  }

  // Success means the mission was accepted and holds a slot, not that its tool started. An unknown
  // tool or a failed start comes later, as an error event.
  Result<void> launch(const AgentRunRequest& r, MissionLimits limits = {}) {
    return agent_run_with_limits(app_, r, pids_, *registry_, limits);
  }

  // Launches and waits for the mission's done event.
  void run_to_done(const AgentRunRequest& r, MissionLimits limits = {}) {
    // A failed ASSERT leaves this helper and not the test that called it, so the test's own checks
    // still run afterwards and may fail in turn.
    auto launched = launch(r, limits);
    ASSERT_TRUE(launched) << launched.error();
    ASSERT_TRUE(sink_.wait_for("agent://done/" + r.id)) << ends_of(sink_.all());
    // The error event, when there is one, follows the done event; the run
    // gives its slot back after both.
    EXPECT_TRUE(run_over());
  }

  // Waits until no mission holds a slot: every event of the runs was sent.
  bool run_over() {
    // This is true at once when nothing was launched. It is meaningful after a successful launch,
    // which takes the slot before it returns, and with several missions it waits for the last of
    // them.
    return vorn::test::eventually([this] { return mission_slots().in_use() == 0; });
  }

  // The application's mission slots, shared by its missions.
  limits::SlotLimiter& mission_slots() { return agent_mission_slots(app_)->limiter; }

  bool registered(const std::string& id) { return pids_->pids.lock_ignoring_poison()->contains(id); }
  // A launch returns before its tool is registered. A kill of an id not yet registered succeeds
  // and ends nothing, so tests wait here before they kill a run.
  bool wait_registered(const std::string& id) {
    return vorn::test::eventually([&] { return registered(id); });
  }

  FakeAgentPath fake_;
  vorn::test::TempDir tmp_;
  fs::path project_;
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  std::shared_ptr<ProjectRegistry> registry_ = std::make_shared<ProjectRegistry>();
  // Shared with the runs, which enter and remove their tools here while the test looks on, so each
  // look takes the lock.
  std::shared_ptr<AgentPidState> pids_ = std::make_shared<AgentPidState>();
  EventSink sink_;
  AppHandle app_;
};

}  // namespace

// ---- command lines ------------------------------------------------------------

TEST(MissionCommandLine, ClaudeArgumentsFollowTheJob) {
  // A fresh job for each case. Its permission mode is left absent, which is not the same as an
  // empty one.
  auto base = [] {
    AgentMissionJob j;
    j.id = "m";
    j.model = "sonnet";
    return j;
  };
  // Each `claude` command line begins like this. The cases differ in what follows, and one also in
  // the model's value.
  const std::vector<std::string> head{"-p", "--model", "sonnet", "--output-format", "stream-json", "--verbose"};
  auto with_head = [&](std::vector<std::string> rest) {
    auto all = head;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  const fs::path mcp = "/run/user/1/vorn/vorn-brain-mcp-m.json";
  const fs::path settings = "/run/user/1/vorn/vorn-extra-roots-settings-m-x.json";

  struct Case {
    const char* what;
    std::function<void(AgentMissionJob&)> shape;
    // These two flags decide whether the function gets the path or no value at all.
    bool with_mcp;
    bool with_settings;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases{
      {"no mode: accept edits", [](AgentMissionJob&) {}, false, false,
       with_head({"--permission-mode", "acceptEdits"})},
      {"default: no flag", [](AgentMissionJob& j) { j.permission_mode = "default"; }, false, false, head},
      {"plan: two arguments", [](AgentMissionJob& j) { j.permission_mode = "plan"; }, false, false,
       with_head({"--permission-mode", "plan"})},
      {"full", [](AgentMissionJob& j) { j.permission_mode = "full"; }, false, false,
       with_head({"--dangerously-skip-permissions"})},
      {"empty model still passed",
       [](AgentMissionJob& j) {
         // An empty model still takes its place after "--model". An empty permission mode gives no
         // flag, whereas an absent one gives acceptEdits.
         j.model = "";
         j.permission_mode = "";
       },
       false, false, {"-p", "--model", "", "--output-format", "stream-json", "--verbose"}},
      {"brain file and no allowed tools",
       [](AgentMissionJob& j) { j.permission_mode = ""; }, true, false,
       with_head({"--mcp-config", mcp.string(), "--strict-mcp-config", "--allowedTools", BRAIN_SEARCH_TOOL})},
      {"brain file and allowed tools",
       [](AgentMissionJob& j) {
         j.permission_mode = "";
         // A list becomes one argument joined by spaces. With a brain file the search tool is
         // added at its end, so two tools turn into "Read Edit mcp__brain__brain_search". Without
         // any list the search tool stands alone.
         j.allowed_tools = std::vector<std::string>{"Read", "Edit"};
       },
       true, false,
       with_head({"--mcp-config", mcp.string(), "--strict-mcp-config", "--allowedTools",
                  "Read Edit mcp__brain__brain_search"})},
      {"lists, resume and roots in order",
       [](AgentMissionJob& j) {
         j.permission_mode = "";
         j.allowed_tools = std::vector<std::string>{"Read"};
         // The denied list is joined the same way into "Bash Write". With no brain file, the
         // allowed list stays just "Read".
         j.denied_tools = std::vector<std::string>{"Bash", "Write"};
         j.session_id = "mission-test-spawn";
         // Each root gets an "--add-dir" of its own, in the order given, and the settings file
         // comes after the last one.
         j.extra_roots = {"/p/a", "/p/b"};
       },
       false, true,
       with_head({"--allowedTools", "Read", "--disallowedTools", "Bash Write", "--resume", "mission-test-spawn", "--add-dir", "/p/a",
                  "--add-dir", "/p/b", "--settings", settings.string()})},
      {"empty lists and session are absent",
       [](AgentMissionJob& j) {
         j.permission_mode = "";
         // An empty list must vanish together with its flag. A flag left without a value would
         // take the next argument as its own.
         j.allowed_tools = std::vector<std::string>{};
         j.denied_tools = std::vector<std::string>{};
         j.session_id = "";
       },
       false, false, head},
      {"roots without a settings file give no root argument",
       [](AgentMissionJob& j) {
         j.permission_mode = "";
         // The roots depend on the settings file: without one, "--add-dir" is left out too.
         j.extra_roots = {"/p/a"};
       },
       false, false, head},
  };
  for (auto& c : cases) {
    auto job = base();
    c.shape(job);
    EXPECT_EQ(claude_mission_args(job, c.with_mcp ? std::optional(mcp) : std::nullopt,
                                  c.with_settings ? std::optional(settings) : std::nullopt),
              c.expected)
        << c.what;
  }
  // For `codex` an empty model drops the flag, unlike `claude`, which is handed the empty text.
  EXPECT_EQ(codex_mission_args(""), (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check"}));
  EXPECT_EQ(codex_mission_args("o3"),
            (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "--model", "o3"}));
}

TEST(MissionCommandLine, PromptAndResultTexts) {
  // The two headings appear just for `claude` with a system text that is not empty. In the other
  // three cases the task goes out bare, and for `codex` the system text is dropped.
  EXPECT_EQ(mission_prompt("claude", std::string("S"), "T"), "[System]\nS\n\n[User]\nT");
  EXPECT_EQ(mission_prompt("claude", std::string(""), "T"), "T");
  EXPECT_EQ(mission_prompt("claude", std::nullopt, "T"), "T");
  EXPECT_EQ(mission_prompt("codex", std::string("S"), "T"), "T");

  // With no result text from the tool, the count of its calls stands in for it.
  MissionStreamState s;
  s.tool_count = 3;
  EXPECT_EQ(mission_result_text(s), "Agent completed (tool calls: 3)");
  // Exactly 200 bytes come back unchanged, so the cut starts at 201.
  s.result_text = std::string(200, 'x');
  EXPECT_EQ(mission_result_text(s), s.result_text);
  // Byte 200 falls inside "é" (two bytes at 199..200): cut before it.
  s.result_text = std::string(199, 'x') + "\xC3\xA9";
  // The text was 199 + 2 = 201 bytes. Keeping 200 would split the "é", so 199 stay and the
  // three-byte ellipsis follows. The limit counts the text kept and not the mark: this result is
  // 202 bytes long.
  EXPECT_EQ(mission_result_text(s), std::string(199, 'x') + "\xE2\x80\xA6");
}

// ---- runs ---------------------------------------------------------------------

// ---- the mission slots ---------------------------------------------------------

TEST(AgentMissionSlots, MissionSlotsRefuseTheThirteenth) {
  AppHandle app(std::make_shared<StateRegistry>(), std::make_shared<AppPaths>(), {});
  auto& slots = agent_mission_slots(app)->limiter;
  EXPECT_EQ(slots.max(), 12u);
  // Each guard stands for one slot and gives it back when it is destroyed, so the vector decides
  // how long the slots are held.
  std::vector<limits::SlotGuard> held;
  for (int i = 0; i < 12; ++i) {
    auto g = slots.try_acquire();
    ASSERT_TRUE(g) << i;
    held.push_back(std::move(*g));
  }
  // A full limiter answers at once with nothing; it does not block until a slot is free.
  EXPECT_FALSE(slots.try_acquire());
  EXPECT_EQ(slots.in_use(), 12u);

  // A mission's thread ends and its guard goes with it.
  std::thread mission([g = std::move(held.back())]() mutable { limits::SlotGuard mine = std::move(g); });
  // The guard was moved into the thread's closure when the thread was created, so this drops an
  // emptied one. It must not give back a slot, or two would be free below instead of one.
  held.pop_back();
  // The slot is surely back only after the join, because the guard lives inside the thread.
  mission.join();
  EXPECT_EQ(slots.in_use(), 11u);
  // One slot was free and this takes it, so the next attempt is refused again: 11 + 1 = 12.
  auto next = slots.try_acquire();
  EXPECT_TRUE(next);
  EXPECT_FALSE(slots.try_acquire());
  // Eleven guards go here and the twelfth with `next`, which brings the count to zero.
  held.clear();
  next.reset();
  EXPECT_EQ(slots.in_use(), 0u);
}

TEST(AgentMissionSlots, EachApplicationHasItsOwn) {
  AppHandle first(std::make_shared<StateRegistry>(), std::make_shared<AppPaths>(), {});
  AppHandle second(std::make_shared<StateRegistry>(), std::make_shared<AppPaths>(), {});
  std::vector<limits::SlotGuard> held;
  while (auto g = agent_mission_slots(first)->limiter.try_acquire()) held.push_back(std::move(*g));
  // The loop above stops at the first refusal, so this number is the limit itself.
  EXPECT_EQ(held.size(), 12u);
  // Another handle on the first application sees the same slots taken; the
  // second application's are all free.
  AppHandle first_again = first;
  EXPECT_EQ(agent_mission_slots(first_again)->limiter.in_use(), 12u);
  EXPECT_EQ(agent_mission_slots(second)->limiter.in_use(), 0u);
  EXPECT_TRUE(agent_mission_slots(second)->limiter.try_acquire());
}

TEST_F(Missions, ClaudeGetsThePromptOnStdinAndItsStepsAndResultReachTheInterface) {
  auto r = request("m-1", "claude", "fake:ok");
  r.system = "S";
  run_to_done(r);

  auto runs = fake_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].tool, "claude");
  EXPECT_EQ(runs[0].stdin_text, "[System]\nS\n\n[User]\nT");
  EXPECT_EQ(runs[0].cwd, (project_ / "wt").string());
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-p", "--model", "fake:ok", "--output-format", "stream-json",
                                                     "--verbose", "--permission-mode", "acceptEdits"}));

  auto events = sink_.of("m-1");
  // The tool left with code 0 and reported a result, so no error event follows the done event.
  EXPECT_EQ(ends_of(events), "step step step step step done ");
  // A tool step's summary is the tool's name followed by its input as JSON text. Its `text` is
  // null, in contrast to a text step, which fills `text` and leaves `name` null.
  EXPECT_EQ(events[2].payload, R"({"kind":"tool","name":"Bash","summary":"Bash {\"command\":\"ls\"}","text":null})");
  json done = json::parse(sink_.payload("agent://done/m-1"));
  // The keys in their documented order, as sent.
  const std::string text = sink_.payload("agent://done/m-1");
  // The raw text is searched because parsing into `json` sorts the keys and loses their order.
  // Each search begins where the last key was found, so a key that comes too early is not found
  // and fails the test.
  std::size_t at = 0;
  for (const char* k : {"\"result\"", "\"exit_code\"", "\"duration_ms\"", "\"input_tokens\"", "\"output_tokens\"",
                        "\"cost_usd\"", "\"tool_count\"", "\"cache_read_input_tokens\"", "\"session_id\""}) {
    auto next = text.find(k, at);
    ASSERT_NE(next, std::string::npos) << k << " in " << text;
    at = next;
  }
  EXPECT_EQ(done["result"], "Done.");
  EXPECT_EQ(done["exit_code"], 0);
  EXPECT_EQ(done["input_tokens"], 120);
  EXPECT_EQ(done["output_tokens"], 45);
  EXPECT_DOUBLE_EQ(done["cost_usd"].get<double>(), 0.0123);
  EXPECT_EQ(done["tool_count"], 1);
  EXPECT_EQ(done["cache_read_input_tokens"], 30);
  EXPECT_EQ(done["session_id"], "fake-session-1");
}

TEST_F(Missions, ALineOfInvalidUtf8OrOverTheLengthLimitIsPassedOnAndTheStreamGoesOn) {
  // One tool call. It is sent before and after the overlong line, so a tool count of 2 shows that
  // reading went on past the cut.
  const std::string work = R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{}}]}})";
  FakeAgentScript()
      .bytes(std::string("{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"a\xff\xfe\"}]}}\n"))
      .out(work)
      .long_line(MAX_LINE_BYTES + 100000)
      .out(work)
      .flood(2000)
      .out(R"({"type":"result","result":"Fin.","session_id":"s-9"})")
      .write_to(project_ / "wt");
  // The empty model leaves the fake to the script written into its worktree.
  auto r = request("m-bytes", "claude", "");
  run_to_done(r);
  auto events = sink_.of("m-bytes");
  // Stops the test before the first event is indexed in an empty list.
  ASSERT_GE(events.size(), 2u);
  // The invalid bytes arrive as U+FFFD; the cut line (no JSON any more) is
  // skipped; every line after both is read.
  EXPECT_EQ(events[0].payload, "{\"kind\":\"text\",\"name\":null,\"summary\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\",\"text\":"
                               "\"a\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  json done = json::parse(sink_.payload("agent://done/m-bytes"));
  EXPECT_EQ(done["tool_count"], 2);
  EXPECT_EQ(done["result"], "Fin.");
  EXPECT_EQ(done["session_id"], "s-9");
  // In all 2005 events. The overlong line adds none, and a single line lost in the flood would
  // show as 2004.
  EXPECT_EQ(events.size(), 1u + 2u + 2000u + 1u + 1u);  // text, two tools, the flood, result, done
}

TEST_F(Missions, CodexWithAnEmptyModelGetsExactlyItsThreeArguments) {
  FakeAgentScript().out(R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})")
      .write_to(project_ / "wt");
  auto r = request("mission-test-codex", "codex", "");
  // This system text, the permission mode and the extra root are all set to show that none of them
  // reaches `codex`: its arguments stay at three and its input is the bare task.
  r.system = "ignored";
  r.permission_mode = "plan";
  r.extra_readable_roots = std::vector<std::string>{(project_ / "lib").string()};
  run_to_done(r);
  auto runs = fake_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check"}));
  EXPECT_EQ(runs[0].stdin_text, "T");
  EXPECT_EQ(ends_of(sink_.of("mission-test-codex")), "step done ");
  EXPECT_TRUE(settings_files("mission-test-codex").empty());
}

TEST_F(Missions, FailuresAreReportedAfterDoneWithTheFirstTextThatApplies) {
  struct Case {
    const char* id;
    const char* tool;
    FakeAgentScript script;
    int exit_code;
    // No value means the run counts as a success and sends no error event.
    std::optional<std::string> error;
    const char* ends;  // the mission's events in order
  };
  // The order of precedence shows in the first two cases. "f-stderr" has both an error text and
  // exit code 1, and the text wins, trimmed from "boom  \n" to "boom". With nothing on stderr, the
  // code is reported. The last case exits with 0 and still fails, because the result itself says
  // so.
  std::vector<Case> cases{
      {"f-stderr", "claude", FakeAgentScript().err("boom  \n").exit(1), 1, "agent_run error: boom", "done error "},
      {"f-code", "codex", FakeAgentScript().exit(2), 2, "agent_run: 'codex' exited with code 2", "done error "},
      {"f-silent", "claude", FakeAgentScript(), 0, std::nullopt, "done "},
      {"f-is-error", "claude",
       FakeAgentScript().out(R"({"type":"result","is_error":true,"result":"It broke."})"), 0,
       "agent_run: claude reported is_error in its result \u2014 It broke.", "step done error "},
  };
  for (auto& c : cases) {
    // A worktree for each case, so that one case's script is not found by the next. It stays
    // inside the open project.
    fs::path wt = project_ / c.id;
    fs::create_directories(wt);
    c.script.write_to(wt);
    auto r = request(c.id, c.tool, "");
    r.worktree_path = wt.string();
    run_to_done(r);
    auto events = sink_.of(c.id);
    EXPECT_EQ(ends_of(events), c.ends) << c.id;
    json done = json::parse(sink_.payload(std::string("agent://done/") + c.id));
    EXPECT_EQ(done["exit_code"], c.exit_code) << c.id;
    if (std::string(c.id) == "f-silent") {
      EXPECT_EQ(done["result"], "Agent completed (tool calls: 0)");
    }
    if (c.error) {
      // The error payload is a bare JSON string, not an object. It is the last event, since errors
      // come after done.
      EXPECT_EQ(json::parse(events.back().payload), *c.error) << c.id;
    }
  }
}

TEST_F(Missions, AValueThatWouldReadAsAnOptionIsRefusedBeforeAnythingStarts) {
  struct Case {
    std::function<void(AgentRunRequest&)> set;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](AgentRunRequest& r) { r.model = "--dangerously-skip-permissions"; },
       "agent_run: the model '--dangerously-skip-permissions' begins with '-' and would be read as an option"},
      {[](AgentRunRequest& r) { r.session_id = "--x"; },
       "agent_run: the session id '--x' begins with '-' and would be read as an option"},
      {[](AgentRunRequest& r) { r.allowed_tools = std::vector<std::string>{"Read", "-p"}; },
       "agent_run: the allowed tool '-p' begins with '-' and would be read as an option"},
      {[](AgentRunRequest& r) { r.denied_tools = std::vector<std::string>{"--add-dir=/"}; },
       "agent_run: the denied tool '--add-dir=/' begins with '-' and would be read as an option"},
  };
  // `codex` is given none of these lists or session ids on its command line, yet the request is
  // refused for it just the same.
  for (const char* tool : {"claude", "codex"}) {
    for (const auto& c : cases) {
      auto r = request("opt-1", tool, "fake:ok");
      c.set(r);
      auto launched = launch(r);
      ASSERT_FALSE(launched) << c.error;
      EXPECT_EQ(launched.error(), c.error);
    }
  }
  // A refusal reaches the caller through the return value alone: no event is sent for the mission.
  EXPECT_TRUE(sink_.of("opt-1").empty());
  EXPECT_TRUE(fake_.runs().empty());
  // A "-" further in is only part of the value.
  auto fine = request("opt-2", "claude", "fake:ok");
  fine.denied_tools = std::vector<std::string>{"Bash(rm -rf:*)"};
  run_to_done(fine);
  // The count covers the whole test, so 1 also shows that the eight refused launches (two tools,
  // four values) started nothing.
  EXPECT_EQ(fake_.runs().size(), 1u);
}

TEST_F(Missions, UnknownToolAndFailedStartSendTheErrorAlone) {
  // Tool names are matched by exact case: "Claude" is unknown although "claude" exists.
  auto r = request("u-1", "Claude", "fake:ok");
  ASSERT_TRUE(launch(r));
  ASSERT_TRUE(sink_.wait_for("agent://error/u-1"));
  // Waiting for the slot first makes the next check final: a done event sent late would already be
  // in the list.
  EXPECT_TRUE(run_over());
  EXPECT_EQ(ends_of(sink_.of("u-1")), "error ");
  EXPECT_EQ(json::parse(sink_.payload("agent://error/u-1")), "agent_run: unknown tool 'Claude'");

  // No tool on PATH: the start fails, and the settings file written for the
  // run is gone with it.
  vorn::test::TempDir empty;
  ::setenv("PATH", empty.path.c_str(), 1);
  auto s = request("mission-test-spawn", "claude", "m");
  s.extra_readable_roots = std::vector<std::string>{(project_ / "lib").string()};
  ASSERT_TRUE(launch(s));
  ASSERT_TRUE(sink_.wait_for("agent://error/mission-test-spawn"));
  EXPECT_TRUE(run_over());
  EXPECT_EQ(ends_of(sink_.of("mission-test-spawn")), "error ");
  EXPECT_EQ(json::parse(sink_.payload("agent://error/mission-test-spawn")),
            "agent_run: spawn 'claude' failed: No such file or directory (os error 2)");
  EXPECT_TRUE(settings_files("mission-test-spawn").empty());
  // Covers both attempts: neither the unknown name nor the failed start ran a fake.
  EXPECT_TRUE(fake_.runs().empty());
}

TEST_F(Missions, AGrandchildHoldingStdoutDoesNotHoldTheRun) {
  auto r = request("g-1", "claude", "fake:grandchild:600");
  const auto start = std::chrono::steady_clock::now();
  run_to_done(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, vorn::test::kPatience);  // the grandchild holds 600 s
  json done = json::parse(sink_.payload("agent://done/g-1"));
  // The tool itself finished normally, so its own code and session id are reported although its
  // output never reached an end of file.
  EXPECT_EQ(done["exit_code"], 0);
  EXPECT_EQ(done["session_id"], "fake-session-1");
  // The grandchild went with the run (the fixture fails on any process left).
  EXPECT_TRUE(vorn::test::wait_for_no_descendants(vorn::test::kPatience).empty());
}

TEST_F(Missions, TheDeadlineKillsTheTreeAndReleasesFilesAndSlot) {
  vorn::test::LogCapture logs;
  auto r = request("mission-test-deadline", "claude", "fake:grandchild:600");
  // The tool itself sleeps too: a silent run that outlives its deadline.
  FakeAgentScript().out(R"({"type":"system","subtype":"init"})").grandchild(600s).sleep(600s).write_to(project_ / "wt");
  // Replaces the model given above, so that the script in the worktree decides what the tool does.
  r.model = "";
  r.extra_readable_roots = std::vector<std::string>{(project_ / "lib").string()};
  MissionLimits limits;
  // Long enough for the test to see the run registered on a busy machine.
  limits.deadline = 5000ms;
  limits.line_wait = 300ms;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(launch(r, limits));
  ASSERT_TRUE(wait_registered("mission-test-deadline"));
  // The file, the slot and the entry are seen in place while the run is under way. Without this,
  // finding them gone at the end would prove nothing.
  EXPECT_EQ(settings_files("mission-test-deadline").size(), 1u);
  EXPECT_EQ(mission_slots().in_use(), 1u);
  ASSERT_TRUE(sink_.wait_for("agent://done/mission-test-deadline"));
  ASSERT_TRUE(sink_.wait_for("agent://error/mission-test-deadline"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, vorn::test::kPatience);  // the tool sleeps 600 s

  // The one line the script prints gives the one step. The deadline then ends the run with both a
  // done and an error event.
  EXPECT_EQ(ends_of(sink_.of("mission-test-deadline")), "step done error ");
  // The event's text says 6h although this run was given 5000 ms. The log line checked below
  // carries the limit in use, as "5s".
  EXPECT_EQ(json::parse(sink_.payload("agent://error/mission-test-deadline")),
            "agent_run: mission 'mission-test-deadline' exceeded the 6h hard deadline and was terminated");
  // The tool was killed and has no exit code of its own, which is reported as -1.
  EXPECT_EQ(json::parse(sink_.payload("agent://done/mission-test-deadline"))["exit_code"], -1);
  auto lines = logs.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    // Only the beginning is compared, because the pid at the end differs from run to run.
    return l.rfind("WARN|agent_run: mission mission-test-deadline exceeded the 5s hard deadline \u2014 tree-killing pid ", 0) == 0;
  }));
  // Released once the run's last steps are done.
  vorn::test::eventually([&] {
    return settings_files("mission-test-deadline").empty() && mission_slots().in_use() == 0 &&
           !registered("mission-test-deadline");
  });
  // The wait before this ignores its own outcome; these three checks name what was not released.
  EXPECT_TRUE(settings_files("mission-test-deadline").empty());
  EXPECT_EQ(mission_slots().in_use(), 0u);
  EXPECT_FALSE(registered("mission-test-deadline"));
}

TEST_F(Missions, TheDeadlineHoldsForAToolThatNeverFallsSilent) {
  // A line every 100 ms for 20 s: no wait of the loop ever passes without a
  // line, and the deadline must still end the run.
  FakeAgentScript chatty;
  for (int i = 0; i < 200; ++i)
    chatty.out(R"({"type":"assistant","message":{"content":[{"type":"text","text":"tick"}]}})").sleep(100ms);
  chatty.write_to(project_ / "wt");
  MissionLimits limits;
  // A twentieth of the time the script would talk, so an end by the deadline is clearly apart from
  // the end of its lines.
  limits.deadline = 1000ms;
  ASSERT_TRUE(launch(request("chatty", "claude", ""), limits));
  ASSERT_TRUE(sink_.wait_for("agent://done/chatty"));
  // Ended by the deadline, as its error says, not by the end of the lines.
  ASSERT_TRUE(sink_.wait_for("agent://error/chatty"));
  EXPECT_EQ(json::parse(sink_.payload("agent://error/chatty")),
            "agent_run: mission 'chatty' exceeded the 6h hard deadline and was terminated");
}

TEST_F(Missions, AnExceptionInTheRunIsReportedAndCleansUpLikeAnyEnd) {
  // The first step event fails inside the run while the tool still works.
  EventSink reported;
  // The handle that really records. The one built around it throws on step events and passes all
  // others on, so the done and error events sent after the failure can still be seen.
  auto inner = reported.handle(states_);
  AppHandle app(states_, std::make_shared<AppPaths>(), [inner](std::string_view name, std::string payload) {
    if (name.starts_with("agent://step/")) throw std::runtime_error("the view went away");
    inner.emit_json_text(name, std::move(payload));
  });
  auto r = request("p-1", "claude", "fake:grandchild:600");
  r.extra_readable_roots = std::vector<std::string>{(project_ / "lib").string()};
  // Calls the command directly because `launch` would use the fixture's own handle, which does not
  // throw.
  ASSERT_TRUE(agent_run_with_limits(app, r, pids_, *registry_, MissionLimits{}));
  ASSERT_TRUE(reported.wait_for("agent://error/p-1"));
  // Leaves time for an event that should not come, such as a second done, before the order is
  // checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ends_of(reported.of("p-1")), "done error ");
  // The whole text can be compared here because the duration is a fixed 0. The counts are zero and
  // the optional values null, and the tool's own figures do not appear.
  EXPECT_EQ(reported.payload("agent://done/p-1"),
            R"({"result":"Mission thread panicked: the view went away","exit_code":-1,"duration_ms":0,)"
            R"("input_tokens":0,"output_tokens":0,"cost_usd":0.0,"tool_count":0,"cache_read_input_tokens":null,)"
            R"("session_id":null})");
  EXPECT_EQ(json::parse(reported.payload("agent://error/p-1")),
            "agent_run: mission 'p-1' thread panicked: the view went away");
  EXPECT_TRUE(settings_files("p-1").empty());
  EXPECT_TRUE(vorn::test::wait_for_no_descendants(vorn::test::kPatience).empty());
}

TEST_F(Missions, TwelveMissionsRunAtOnceAndTheThirteenthWaitsForAFreeSlot) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    ids.push_back("slot-" + std::to_string(i));
    // The fakes sleep for 600 s, so no slot comes free until the test kills a run.
    auto launched = launch(request(ids.back(), "claude", "fake:sleep:600"));
    ASSERT_TRUE(launched) << launched.error();
  }
  // The thirteenth is not queued: the launch returns an error at once, and the caller has to
  // launch again once a slot is free.
  auto refused = launch(request("slot-12", "claude", "fake:sleep:600"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "agent_run: mission limit reached (12 concurrent missions active)");
  EXPECT_TRUE(sink_.of("slot-12").empty());

  for (auto& id : ids) ASSERT_TRUE(wait_registered(id)) << id;
  auto live = agent_run_live_ids(*pids_);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->size(), 12u);

  ASSERT_TRUE(agent_run_kill(ids[0], *pids_));
  ASSERT_TRUE(sink_.wait_for("agent://done/" + ids[0]));
  // Its slot comes back once the run is over.
  ASSERT_TRUE(vorn::test::eventually([this] { return mission_slots().in_use() == 11; }));
  // The id refused before can be used again, as the refusal left nothing registered under it.
  auto again = launch(request("slot-12", "claude", "fake:sleep:600"));
  EXPECT_TRUE(again) << (again ? "" : again.error());
  // The first mission has been killed already. Its place goes to the new one, so the loops below
  // cover exactly the twelve still running.
  ids[0] = "slot-12";

  for (auto& id : ids) {
    ASSERT_TRUE(wait_registered(id)) << id;
    ASSERT_TRUE(agent_run_kill(id, *pids_));
  }
  // Waiting starts after all the kills were sent, so the runs end side by side instead of one
  // after another.
  for (auto& id : ids) ASSERT_TRUE(sink_.wait_for("agent://done/" + id)) << id;
  EXPECT_TRUE(run_over());
}

TEST_F(Missions, KillEndsTheToolTreeAndTheRunReportsIt) {
  // A kill of an id that is not registered is a success, so its answer does not tell whether
  // anything was ended.
  auto unknown = agent_run_kill("nobody", *pids_);
  EXPECT_TRUE(unknown);

  auto r = request("k-1", "claude", "fake:grandchild:600");
  // The tool waits too, so the kill is what ends it.
  FakeAgentScript().out(R"({"type":"system","subtype":"init"})").grandchild(600s).sleep(600s).write_to(project_ / "wt");
  // Clears the model given above, so that the fake follows the script and stays alive until the
  // kill.
  r.model = "";
  ASSERT_TRUE(launch(r));
  ASSERT_TRUE(wait_registered("k-1"));
  ASSERT_TRUE(sink_.wait_for("agent://step/k-1"));
  // The grandchild is started after the first line: the tool and it run.
  ASSERT_TRUE(vorn::test::eventually([] { return vorn::test::live_descendants().size() >= 2; }));
  auto live = agent_run_live_ids(*pids_);
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, std::vector<std::string>{"k-1"});

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent_run_kill("k-1", *pids_));
  ASSERT_TRUE(sink_.wait_for("agent://done/k-1"));
  EXPECT_TRUE(vorn::test::wait_for_no_descendants(vorn::test::kPatience).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, vorn::test::kPatience);  // the grandchild holds 600 s
  ASSERT_TRUE(sink_.wait_for("agent://error/k-1"));
  // To the interface, a kill looks like a failed run: the done event carries -1 and an error event
  // follows.
  EXPECT_EQ(ends_of(sink_.of("k-1")), "step done error ");
  EXPECT_EQ(json::parse(sink_.payload("agent://done/k-1"))["exit_code"], -1);
}

TEST_F(Missions, AToolIgnoringTheRequestToCloseIsForcedAbout400msLater) {
  auto r = request("t-1", "claude", "fake:ignore-term:600");
  ASSERT_TRUE(launch(r));
  // The fake sets SIGTERM aside before its first line.
  ASSERT_TRUE(sink_.wait_for("agent://step/t-1"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent_run_kill("t-1", *pids_));
  ASSERT_TRUE(sink_.wait_for("agent://done/t-1"));
  auto took = std::chrono::steady_clock::now() - start;
  // The forced step comes about 400 ms after the request, and 50 ms are allowed for timing. A tool
  // that had obeyed SIGTERM would normally be gone well before this.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, vorn::test::kPatience);  // the tool sleeps 600 s
  EXPECT_TRUE(run_over());
}

TEST_F(Missions, ARunsThreadsEndWithItAndTheExitWaitsForThoseUnderWay) {
  // The count must start at zero, or threads from elsewhere would spoil the comparisons below.
  ASSERT_EQ(vorn::test::threads_named("agent-"), 0u);
  // A grandchild holds the output open past the run's end: the output's
  // reader is stopped and joined with the run, not left waiting.
  run_to_done(request("t-1", "claude", "fake:grandchild:600"));
  // The slot is given back from within the run, so its thread may live a moment longer; hence the
  // polling.
  EXPECT_TRUE(vorn::test::eventually([] { return vorn::test::threads_named("agent-") == 0u; }));

  // A run under way when the program ends: the exit's step kills its tool
  // and returns once the run's threads have ended.
  auto r = request("t-2", "claude", "");
  FakeAgentScript().out(R"({"type":"system","subtype":"init"})").sleep(600s).write_to(project_ / "wt");
  ASSERT_TRUE(launch(r));
  ASSERT_TRUE(wait_registered("t-2"));
  ASSERT_TRUE(sink_.wait_for("agent://step/t-2"));
  // Shows that the name is really found while a run is under way. Otherwise the zero after the
  // exit step could just mean that nothing matches.
  EXPECT_GE(vorn::test::threads_named("agent-mission"), 1u);
  kill_tracked_agent_pids(*pids_);
  // There is no polling here, unlike above: the threads must have ended by the time the exit step
  // returns.
  EXPECT_EQ(vorn::test::threads_named("agent-"), 0u);
  // With no time to wait, the event must already have been sent when the exit step returned.
  EXPECT_TRUE(sink_.wait_for("agent://done/t-2", 0ms));
}
