// test-labels: integ
// Command-line chats against the fake `claude` and `codex`
// (tests/fakes/fake_agent.py) on this test's PATH: what the tool is given,
// the events the interface receives and in which order, the one end event,
// the cancel by key, and the availability probe.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/agent/lifecycle.hpp"
#include "commands/chat/cli_chat.hpp"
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
using namespace vorn::commands::chat;
using nlohmann::json;
using vorn::ipc::records::AgentCliChatRequest;
using vorn::ipc::records::ClaudeCodeChatRequest;
using vorn::test::FakeAgentPath;
using vorn::test::FakeAgentScript;

namespace fs = std::filesystem;

namespace {

// Each test scripts a fake tool, starts a chat and compares the events that reach sink_ with the
// run that the fake recorded. The script travels as a `fake:` model name, in an environment
// variable or as a file in the project folder. Chats go on after the starting call has returned,
// so a test waits for the done or error event before it compares. The fixture holds the shared
// state: pids_ lists running chats under keys such as `chat-claude-c1`, and project_state_ decides
// the working folder. Environment changes must come before the call that starts a tool, because
// the child inherits them.
std::string q(const std::string& s) { return json(s).dump(); }

// Packs content blocks into one line of tool output. dump() without an indent escapes line breaks
// inside strings, so a text with several lines still makes a single output line.
std::string assistant_line(const json& blocks) {
  return json{{"type", "assistant"}, {"message", {{"content", blocks}}}}.dump();
}

// Gives each test its own fake tools, project folder, chat registry and event sink. The base class
// looks for processes left behind, so a chat whose tool survives fails the test even when its
// events were right.
class CliChats : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    // The tools are found on this process's PATH, as in the application.
    // Each test runs in a process of its own, before any thread is started.
    ::setenv("PATH", fake_.path_value().c_str(), 1);
    ::setenv("VORN_FAKE_AGENT_RECORD", fake_.record_file().c_str(), 1);
    ::unsetenv("VORN_FAKE_AGENT_SCENARIO");
    ::unsetenv("VORN_FAKE_AGENT_VERSION");
    project_ = tmp_.path / "project";
    fs::create_directories(project_);
    // The project folder exists by now, but no root is set. Until activate_project() is called,
    // chats behave as if no project were open.
    states_->manage(project_state_);
    app_ = sink_.handle(states_);
  }
  // Runs even when an ASSERT has left the test early, so a chat that is still registered is
  // reported here as well.
  void TearDown() override {
    // Every chat has ended by now: nothing is registered.
    EXPECT_TRUE(pids_->pids.lock_ignoring_poison()->empty());
    NoLeftoverProcesses::TearDown();
  }

  // Waits for the done or error event of chat `id`.
  bool wait_end(const std::string& id, std::chrono::milliseconds limit = vorn::test::kPatience) {
    // Either event counts as the end, so a true result does not say that the chat succeeded.
    // Callers learn which one came from brief().
    auto end = sink_.wait_until(
        [&](const vorn::test::SentEvent& e) { return e.name == "model://done/" + id || e.name == "model://error/" + id; },
        limit);
    return end.has_value();
  }
  // "kind payload" per event, e.g. `chunk "A"`, `done {...}`.
  std::vector<std::string> brief() {
    std::vector<std::string> out;
    for (auto& e : sink_.all()) {
      std::string n = e.name.substr(std::string("model://").size());
      out.push_back(n.substr(0, n.find('/')) + " " + e.payload);
    }
    return out;
  }

  void activate_project() { *project_state_->root.lock_ignoring_poison() = project_.string(); }

  // Uses a fixed system text and three turns, so that the expected prompt can be written out in
  // full. A null model or mode leaves the choice to the chat code.
  ClaudeCodeChatRequest claude(const std::string& id, std::optional<std::string> model,
                               std::optional<std::string> mode = std::nullopt) {
    ClaudeCodeChatRequest r;
    r.id = id;
    r.model = std::move(model);
    r.system = "S";
    r.messages = {{"user", "A"}, {"assistant", "B"}, {"user", "C"}};
    r.mode = std::move(mode);
    return r;
  }

  // Runs one chat to its end, so consecutive calls give events in call order. A failed ASSERT in
  // here leaves only this helper, and the calling test still goes on to its own checks.
  void run_claude(const ClaudeCodeChatRequest& r) {
    auto started = claude_chat_stream(app_, r, pids_);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_end(r.id)) << ::testing::PrintToString(brief());
    // Nothing may follow the end: give a stray event the chance to show.
    std::this_thread::sleep_for(200ms);
  }

  // The lock is held by a temporary and released at the end of the statement, so the answer may be
  // out of date as soon as it is returned.
  bool registered(const std::string& key) { return pids_->pids.lock_ignoring_poison()->contains(key); }
  bool wait_registered(const std::string& key) {
    return vorn::test::eventually([&] { return registered(key); });
  }

  FakeAgentPath fake_;
  vorn::test::TempDir tmp_;
  fs::path project_;
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  std::shared_ptr<ProjectState> project_state_ = std::make_shared<ProjectState>();
  // Running chats by key. The stream calls enter a chat here and the cancel calls look it up, so
  // both must be given this same object.
  std::shared_ptr<AgentPidState> pids_ = std::make_shared<AgentPidState>();
  vorn::test::EventSink sink_;
  // Unusable until SetUp has filled it from sink_, which ties the events sent through it to this
  // test.
  AppHandle app_;
};

}  // namespace

// ---- what the tool is given ------------------------------------------------------

TEST_F(CliChats, ClaudeWithoutModelOrProjectGetsTheDefaultsAndThePromptOnStdin) {
  ::setenv("VORN_FAKE_AGENT_SCENARIO", "[]", 1);  // prints nothing, exits 0
  // `Edit` is not `edit`: modes are matched exactly, and an unknown one falls back to the default
  // permission mode with the four writing tools disallowed.
  run_claude(claude("c1", std::nullopt, "Edit"));
  EXPECT_EQ(brief(), std::vector<std::string>{R"(done {"inputTokens":0,"outputTokens":0})"});
  auto runs = fake_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].tool, "claude");
  EXPECT_EQ(runs[0].args,
            (std::vector<std::string>{"-p", "--model", "claude-haiku-4-5", "--output-format", "stream-json",
                                      "--verbose", "--strict-mcp-config", "--setting-sources", "local",
                                      "--permission-mode", "default", "--disallowedTools", "Write",
                                      "--disallowedTools", "Edit", "--disallowedTools", "MultiEdit",
                                      "--disallowedTools", "NotebookEdit"}));
  // Each part has its role in brackets on a line above it. Parts are joined by a blank line, and
  // nothing follows the last one.
  EXPECT_EQ(runs[0].stdin_text, "[System]\nS\n\n[User]\nA\n\n[Assistant]\nB\n\n[User]\nC");
  // No active project: the application's own folder.
  EXPECT_EQ(fs::path(runs[0].cwd), fs::current_path());
}

TEST_F(CliChats, ClaudeEditModeWithAProjectWorksInItsRoot) {
  activate_project();
  // The request names no model that could carry a scenario, so the script is left in the folder
  // where the tool will run.
  FakeAgentScript().write_to(project_);  // prints nothing, exits 0
  run_claude(claude("c1", std::nullopt, "edit"));
  auto runs = fake_.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The mode arguments close the command line. In edit mode these four stand where the
  // `--disallowedTools` pairs would otherwise follow.
  const std::vector<std::string> tail(runs[0].args.end() - 4, runs[0].args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--permission-mode", "acceptEdits", "--add-dir", project_.string()}));
  EXPECT_EQ(runs[0].cwd, project_.string());
}

// ---- what the interface receives ----------------------------------------------------

TEST_F(CliChats, ClaudeStreamsReasoningTextsActionsInOutputOrderThenDone) {
  // A line nested deeper than any reader will go is skipped whole.
  const std::string deep_line = R"({"type":"assistant","x":)" + std::string(600, '[') + std::string(600, ']') +
                                R"(,"message":{"content":[{"type":"text","text":"deep"}]}})";
  // The system line, the text that is not JSON, the blank line and the deep line must leave no
  // event. The text of the successful result is not shown either, and the stderr warning does not
  // matter because the tool exits with 0.
  auto script = FakeAgentScript()
                    .out(R"({"type":"system","subtype":"init"})")
                    .out("not json")
                    .out("   ")
                    .out(assistant_line(json::array({
                        {{"type", "thinking"}, {"thinking", "step 1\nstep 2"}},
                        {{"type", "text"}, {"text", "A"}},
                        {{"type", "text"}, {"text", "B"}},
                        {{"type", "tool_use"}, {"name", "Edit"}, {"input", {{"file_path", "/p/x.cpp"}}}},
                    })))
                    .out(assistant_line(json::array({{{"type", "tool_use"}, {"name", "Bash"}}})))
                    .out(deep_line)
                    .out(assistant_line(json::array({{{"type", "text"}, {"text", "C"}}})))
                    .out(R"({"type":"result","is_error":false,"result":"ignored"})")
                    .err("warning on stderr\n");
  run_claude(claude("c1", "fake:" + script.scenario_text()));
  const std::string P(REASONING_PREFIX);
  // Every line of the reasoning gets the prefix and a line break, and all of them go out as one
  // chunk. `A` and `B` come from one message and follow each other directly, while `C` comes from
  // a later message and is preceded by a chunk of two line breaks.
  EXPECT_EQ(brief(), (std::vector<std::string>{
                               "chunk " + q(P + "step 1\n" + P + "step 2\n"),
                               R"(chunk "A")",
                               R"(chunk "B")",
                               R"(action {"tool":"Edit","file":"/p/x.cpp"})",
                               R"(action {"tool":"Bash","file":null})",
                               R"(chunk "\n\n")",
                               R"(chunk "C")",
                               R"(done {"inputTokens":0,"outputTokens":0})",
                           }));
}

TEST_F(CliChats, AnErrorResultEndsTheChatAtOnce) {
  struct Case {
    const char* what;
    std::string result_line;
    std::string want;
  };
  // A missing result text is replaced by `claude error`, but an empty one is passed on as it is.
  // The two must not be treated alike.
  const std::vector<Case> cases = {
      {"no result text", R"({"type":"result","is_error":true})", R"(error "claude error")"},
      {"an empty result text", R"({"type":"result","is_error":true,"result":""})", R"(error "")"},
      {"its result text", R"({"type":"result","is_error":true,"result":"quota"})", R"(error "quota")"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // sink_ keeps the events of all cases, so each case needs an id of its own to pick out its
    // events by their ending.
    const std::string id = "e" + std::to_string(n++);
    // After the error result the tool would go on; nothing of it may arrive.
    auto script = FakeAgentScript()
                      .out(c.result_line)
                      .out(assistant_line(json::array({{{"type", "text"}, {"text", "after"}}})))
                      .sleep(600s);
    auto started = claude_chat_stream(app_, claude(id, "fake:" + script.scenario_text()), pids_);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_end(id)) << c.what;
    // Absence cannot be waited for, so a fixed pause gives `after` the time to show up if it were
    // let through.
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> of_this;
    for (auto& e : sink_.all())
      if (e.name.ends_with("/" + id)) of_this.push_back(e.name.substr(8, e.name.find('/', 8) - 8) + " " + e.payload);
    EXPECT_EQ(of_this, std::vector<std::string>{c.want}) << c.what;
    EXPECT_FALSE(registered(claude_chat_key(id))) << c.what;
    // The chat's writer and reader ended with it, although its tool went on.
    EXPECT_TRUE(vorn::test::eventually([] { return vorn::test::threads_named("chat-") == 0u; })) << c.what;
  }
}

TEST_F(CliChats, NonZeroExitReportsStderrOrTheStatus) {
  // Three outcomes in turn. A failing exit with silent stderr reports the status, a failing exit
  // with stderr text reports that text trimmed, so `boom  \n` becomes `boom`, and stderr text with
  // exit 0 still ends in done.
  run_claude(claude("c1", "fake:" + FakeAgentScript().exit(1).scenario_text()));
  run_claude(claude("c2", "fake:fail:3"));  // "boom  \n" on stderr
  run_claude(claude("c3", "fake:" + FakeAgentScript().err("late\n").scenario_text()));
  EXPECT_EQ(brief(), (std::vector<std::string>{
                               R"(error "claude exited with status exit code: 1")",
                               R"(error "claude error: boom")",
                               R"(done {"inputTokens":0,"outputTokens":0})",
                           }));
}

TEST_F(CliChats, CancelKillsTheTreeAndTheChatEndsWithAnError) {
  // The grandchild sleeps as long as the tool does. Killing only the tool would leave it running,
  // and the fixture would find it.
  auto script = FakeAgentScript()
                    .out(assistant_line(json::array({{{"type", "text"}, {"text", "working"}}})))
                    .grandchild(600s)
                    .sleep(600s);
  const auto started_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(claude_chat_stream(app_, claude("c1", "fake:" + script.scenario_text()), pids_));
  // A cancel for a key that is not registered does nothing, so the cancel below would have no
  // effect if it came before the registration.
  ASSERT_TRUE(wait_registered("chat-claude-c1"));
  auto live = commands::agent::agent_run_live_ids(*pids_);
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, std::vector<std::string>{"chat-claude-c1"});

  // A cancel of another chat, or of the other tool's key, leaves it alone.
  ASSERT_TRUE(claude_chat_stream_cancel("other", *pids_));
  // Same id but another tool: the key would be `chat-codex-c1`, which does not match the running
  // chat.
  ASSERT_TRUE(codex_chat_stream_cancel("c1", *pids_));
  // Gives a wrong kill the time to show, and the tool the time to print `working`, which the event
  // list below expects ahead of the error.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(registered("chat-claude-c1"));

  vorn::test::LogCapture log;
  ASSERT_TRUE(claude_chat_stream_cancel("c1", *pids_));
  ASSERT_TRUE(wait_end("c1"));
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, vorn::test::kPatience);  // the tool sleeps 600 s
  std::this_thread::sleep_for(200ms);
  // A cancelled chat has no event of its own. The killed tool wrote nothing to stderr, so the
  // error carries its exit status.
  EXPECT_EQ(brief(), (std::vector<std::string>{
                               R"(chunk "working")",
                               R"x(error "claude exited with status signal: 9 (SIGKILL)")x",
                           }));
  EXPECT_FALSE(registered("chat-claude-c1"));
  bool logged = false;
  // The process id between the two fixed parts differs from run to run, so only the beginning and
  // the end of the line are compared.
  for (auto& l : log.lines()) logged |= l.starts_with("INFO|cancel_tracked_chat_pid: tree-killing pid ") &&
                                        l.ends_with(" for 'chat-claude-c1'");
  EXPECT_TRUE(logged);

  // After the end a cancel does nothing.
  ASSERT_TRUE(claude_chat_stream_cancel("c1", *pids_));
}

TEST_F(CliChats, CodexShowsOnlyAnswerTextAndSkipsErrorLines) {
  activate_project();
  // Both error lines carry well-formed text content, so it is their type alone that keeps `hidden`
  // out of the chat.
  auto script = FakeAgentScript()
                    .out(R"({"type":"error","message":{"content":[{"type":"text","text":"hidden"}]}})")
                    .out(R"({"type":"stream_error","message":{"content":[{"type":"text","text":"hidden"}]}})")
                    .out(assistant_line(json::array({
                        {{"type", "thinking"}, {"thinking", "not shown"}},
                        {{"type", "text"}, {"text", "one"}},
                        {{"type", "tool_use"}, {"name", "Edit"}},
                    })))
                    .out(assistant_line(json::array({{{"type", "text"}, {"text", "two"}}})));
  AgentCliChatRequest r;
  r.tool = "codex";
  r.id = "x1";
  r.model = "fake:" + script.scenario_text();
  r.messages = {{"user", "hi"}};
  r.mode = "edit";  // no effect on codex
  ASSERT_TRUE(agent_cli_chat_stream(app_, r, pids_));
  ASSERT_TRUE(wait_end("x1"));
  std::this_thread::sleep_for(200ms);
  // Reasoning and tool use give no event for codex, where claude would send a chunk and an action.
  // The break between the texts of two messages is the same for both tools.
  EXPECT_EQ(brief(), (std::vector<std::string>{
                               R"(chunk "one")",
                               R"(chunk "\n\n")",
                               R"(chunk "two")",
                               R"(done {"inputTokens":0,"outputTokens":0})",
                           }));
  auto runs = fake_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].tool, "codex");
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "--model", *r.model}));
  // Without a system text there is no `[System]` part, and the prompt begins with the first turn.
  EXPECT_EQ(runs[0].stdin_text, "[User]\nhi");
  EXPECT_EQ(runs[0].cwd, project_.string());
}

TEST_F(CliChats, CodexErrorResultAndExitTexts) {
  AgentCliChatRequest r;
  r.tool = "codex";
  r.id = "x1";
  // The tool exits with 0 here. The error result alone makes the chat fail, with a default text
  // that names codex.
  r.model = "fake:" + FakeAgentScript().out(R"({"type":"result","is_error":true})").scenario_text();
  ASSERT_TRUE(agent_cli_chat_stream(app_, r, pids_));
  ASSERT_TRUE(wait_end("x1"));
  // The request is reused with a new id once the first chat has ended, which fixes the order of
  // the two errors below.
  r.id = "x2";
  r.model = "fake:" + FakeAgentScript().exit(2).scenario_text();
  ASSERT_TRUE(agent_cli_chat_stream(app_, r, pids_));
  ASSERT_TRUE(wait_end("x2"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(brief(), (std::vector<std::string>{
                               R"(error "codex error")",
                               R"(error "codex exited with status exit code: 2")",
                           }));
}

TEST_F(CliChats, CodexWithoutModelLetsTheToolChooseAndLogsDefault) {
  ::setenv("VORN_FAKE_AGENT_SCENARIO", "[]", 1);
  // Must be in place before the chat starts, because the line looked for is written when the tool
  // is spawned.
  vorn::test::LogCapture log(vorn::test::LogCapture::Form::LevelTargetMessage);
  AgentCliChatRequest r;
  r.tool = "codex";
  r.id = "x1";
  // An empty model counts as none: `--model` is left out altogether instead of being passed with
  // an empty value.
  r.model = "";
  ASSERT_TRUE(agent_cli_chat_stream(app_, r, pids_));
  ASSERT_TRUE(wait_end("x1"));
  auto runs = fake_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check"}));
  bool logged = false;
  // The request has neither messages nor a system text, so the prompt is empty and the log line
  // ends with 0 bytes.
  for (auto& l : log.lines())
    logged |= l.starts_with("INFO|app_lib::commands::chat|codex_chat_stream_inner: spawned pid_key=chat-codex-x1 ") &&
              l.ends_with(" model=default prompt_bytes=0");
  EXPECT_TRUE(logged) << ::testing::PrintToString(log.lines());
}

TEST_F(CliChats, UnknownToolIsRefusedWithAnErrorEventAndNothingRuns) {
  // Tool names are matched exactly, so neither a capital letter nor a trailing space is forgiven.
  for (const char* tool : {"Codex", "claude ", "gemini"}) {
    AgentCliChatRequest r;
    r.tool = tool;
    r.id = "u";
    auto out = agent_cli_chat_stream(app_, r, pids_);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), std::string("agent_cli_chat_stream: unknown tool '") + tool + "'");
  }
  // Each refusal is both returned to the caller and sent as an event. The event is out before the
  // call returns, so no wait is needed here.
  EXPECT_EQ(brief(), (std::vector<std::string>{
                               R"(error "agent_cli_chat_stream: unknown tool 'Codex'")",
                               R"(error "agent_cli_chat_stream: unknown tool 'claude '")",
                               R"(error "agent_cli_chat_stream: unknown tool 'gemini'")",
                           }));
  EXPECT_TRUE(fake_.runs().empty());
}

TEST_F(CliChats, AModelThatWouldReadAsAnOptionIsRefusedAndNothingRuns) {
  for (const char* tool : {"claude", "codex"}) {
    AgentCliChatRequest r;
    r.tool = tool;
    r.id = "m";
    r.model = "--permission-mode=bypassPermissions";
    auto out = agent_cli_chat_stream(app_, r, pids_);
    ASSERT_FALSE(out);
    // The message starts with the name of the function that was called, so a claude chat started
    // through agent_cli_chat_stream is not reported as claude_chat_stream.
    EXPECT_EQ(out.error(),
              "agent_cli_chat_stream: the model '--permission-mode=bypassPermissions' begins with '-' and would be "
              "read as an option");
  }
  ClaudeCodeChatRequest c;
  c.id = "m";
  c.model = "-x";
  auto out = claude_chat_stream(app_, c, pids_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "claude_chat_stream: the model '-x' begins with '-' and would be read as an option");
  // Two refusals from the loop and one from the direct call, each with exactly one event.
  EXPECT_EQ(brief().size(), 3u);
  EXPECT_TRUE(fake_.runs().empty());
}

TEST_F(CliChats, AToolThatCannotStartEndsTheChatUntracked) {
  // With an empty folder as the whole PATH, neither tool can be found.
  vorn::test::TempDir empty;
  ::setenv("PATH", empty.path.c_str(), 1);
  // run_claude insists that the call itself succeeds, so a failed spawn is reported through the
  // error event and not through the returned value.
  run_claude(claude("c1", "m"));
  EXPECT_EQ(brief(),
            std::vector<std::string>{R"x(error "claude spawn failed: No such file or directory (os error 2)")x"});
}

// ---- availability -----------------------------------------------------------------

TEST_F(CliChats, AvailabilityRunsVersionOnlyForTheTwoTools) {
  EXPECT_EQ(agent_cli_available("claude"), true);
  EXPECT_EQ(claude_available(), true);
  EXPECT_EQ(agent_cli_available("codex"), true);
  // `sh` names a common program, yet the answer is false: the name is compared with the two known
  // tools before anything is started.
  for (const char* other : {"Claude", "codex ", "sh", ""}) EXPECT_EQ(agent_cli_available(other), false) << other;
  auto runs = fake_.runs();
  ASSERT_EQ(runs.size(), 3u);  // the refused names started nothing
  for (auto& run : runs) {
    EXPECT_EQ(run.args, std::vector<std::string>{"--version"});
    // A chat run records its prompt as stdin text, whereas the version probe has none.
    EXPECT_FALSE(run.stdin_text.has_value());
  }
}

TEST_F(CliChats, AvailabilityIsFalseForAFailingOrMissingTool) {
  ::setenv("VORN_FAKE_AGENT_VERSION", "exit:3", 1);
  // The tool is found and runs, but its exit code 3 makes it count as unavailable. The second half
  // covers a tool that cannot be found at all.
  EXPECT_EQ(agent_cli_available("claude"), false);
  vorn::test::TempDir empty;
  ::setenv("PATH", empty.path.c_str(), 1);
  EXPECT_EQ(agent_cli_available("codex"), false);
}

TEST_F(CliChats, AHangingVersionProbeGivesUpAndKillsItsTree) {
  ::setenv("VORN_FAKE_AGENT_VERSION", "hang", 1);
  const auto t0 = std::chrono::steady_clock::now();
  // The limit is a parameter, so the test can wait half a second in place of the regular time.
  EXPECT_FALSE(agent_cli_available_within("claude", 500ms));
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the answer came from waiting out the limit and not from a failed
  // start. The upper bound shows that the hanging tool did not hold up the call.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, vorn::test::kPatience);
  EXPECT_EQ(fake_.runs().size(), 1u);
  // The probe and the child it started are gone (the fixture checks too).
  EXPECT_TRUE(vorn::test::wait_for_no_descendants(vorn::test::kPatience).empty());
}
