// test-labels: unit
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text/json_document.hpp"
#include "ipc/app.hpp"
#include "ipc/records/teams.hpp"
#include "lib/ipc/dispatch.hpp"
#include "base/panic.hpp"
#include "platform/process/drain_counter.hpp"
#include "support/ipc_call.hpp"
#include "support/patience.hpp"

using vorn::testing::ipc_call;
using vorn::testing::ipc_call_bytes;
using namespace vorn::ipc;
using vorn::err;

namespace {

// Checks the path of an IPC call from its command name to its reply: the lookup in the command
// table, the conversion of arguments in declared order, the fetching of managed states, the run of
// the body and the JSON text that resolves or rejects the call. The Dispatch tests use the real
// table, often on a handle without states, so that a call stops at a known point before its body.
// The CallingConvention tests build small probe commands and send them through run(), which waits
// for the reply, so that they can see what a body receives and how its answer, error or exception
// comes back.
vorn::HeadlessApp make_app(vorn::ManagedStateInputs in = {}) {
  vorn::HeadlessOptions o;
  o.states = in;
  o.paths = vorn::AppPaths{};
  return vorn::build_headless_app(std::move(o));
}

// Runs a command that is not in the table through the same calling convention.
vorn::testing::IpcOutcome run(const Command& c, const vorn::AppHandle& app, const std::string& payload,
                              bool bytes = false, std::shared_ptr<vorn::JsonDocument> parsed = nullptr) {
  // The future has to be taken before the promise is moved into the shared pointer below.
  std::promise<vorn::testing::IpcOutcome> done;
  auto fut = done.get_future();
  // Setting a promise twice throws, so the first reply wins and later ones are dropped. The
  // callbacks share ownership of the flag and the promise, so a reply that comes after the wait
  // has ended still finds both alive.
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto p = std::make_shared<std::promise<vorn::testing::IpcOutcome>>(std::move(done));
  vorn::platform::InvokeMessage m;
  m.command = c.name;
  m.payload_json = payload;
  // Null unless the caller passes a document, in which case the text in payload_json is what gets
  // read.
  m.payload_args = std::move(parsed);
  if (bytes) m.payload_bytes = std::vector<std::uint8_t>{1, 2, 3};
  m.reply.resolve = [p, once](std::string t) {
    if (!once->exchange(true)) p->set_value({true, true, t});
  };
  m.reply.reject = [p, once](std::string t) {
    if (!once->exchange(true)) p->set_value({true, false, t});
  };
  dispatch_command(c, app, std::move(m));
  // A command that does not reply gives a default outcome after ten seconds instead of hanging the
  // test program.
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
  return fut.get();
}

}  // namespace

TEST(Dispatch, UnknownNamesAreLeftToTheShell) {
  auto app = make_app();
  // Near misses of real names: other case, a space at either end, a dash for the underscore, a
  // bare prefix, a missing separator and a real name with a long tail. Lookup is by the exact
  // name, with no trimming or folding.
  for (std::string name : {"git_Log", "GIT_LOG", "git_log ", " git_log", "git-log", "", "git", "gitlog",
                           "journal_emit_batch_and_more_than_thirty_two_bytes"}) {
    auto r = ipc_call(app.handle, name, R"({"repoPath":"/x"})");
    ASSERT_TRUE(r.answered) << name;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "Command " + name + " not found");
  }
  // The dispatcher itself answers nothing for them and says so.
  vorn::platform::InvokeMessage m;
  m.command = "GIT_LOG";
  bool answered = false;
  m.reply.reject = [&](std::string) { answered = true; };
  m.reply.resolve = [&](std::string) { answered = true; };
  // False tells the caller that the message was not taken, so the caller has to answer it. True
  // means taken, even when the reply is a rejection.
  EXPECT_FALSE(dispatch_ipc_command(app.handle, std::move(m)));
  EXPECT_FALSE(answered);
}

TEST(Dispatch, TableHasEveryCommandWithItsKind) {
  const auto& t = command_table();
  // The counts below have to add up: 117 synchronous, 35 asynchronous and 8 dispatcher commands
  // make 160, and the 35 split into 27 blocking, 6 in-task and 2 detached. A new command changes
  // this total, one kind count, perhaps a form count, and the name lists further down.
  ASSERT_EQ(t.size(), 160u);
  std::set<std::string> names;
  int sync = 0, async = 0, arms = 0, blocking = 0, in_task = 0, detached = 0;
  for (const auto& c : t) {
    names.insert(c.name);
    // Both bounds are reached: get_cwd has 7 characters and get_abandoned_drain_thread_count has
    // 32.
    EXPECT_GE(c.name.size(), 7u) << c.name;
    EXPECT_LE(c.name.size(), 32u) << c.name;
    for (char ch : c.name) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_') << c.name;
    switch (c.kind) {
      case Kind::Sync: ++sync; break;
      case Kind::Async: ++async; break;
      case Kind::Dispatcher: ++arms; break;
    }
    if (c.form == AsyncForm::Blocking) ++blocking;
    if (c.form == AsyncForm::InTask) ++in_task;
    if (c.form == AsyncForm::Detached) ++detached;
    // Holds in both directions: an asynchronous command must name a form, and a command of another
    // kind must have none.
    EXPECT_EQ(c.kind == Kind::Async, c.form != AsyncForm::None) << c.name;
  }
  // A set drops repeats, so a size equal to the table's shows that no name is entered twice.
  EXPECT_EQ(names.size(), 160u);
  EXPECT_EQ(sync, 117);
  EXPECT_EQ(async, 35);
  EXPECT_EQ(arms, 8);
  EXPECT_EQ(blocking, 27);
  EXPECT_EQ(in_task, 6);
  EXPECT_EQ(detached, 2);
  for (std::string n : {"agent_run", "agent_cli_chat_stream", "claude_chat_stream", "model_chat_stream",
                        "updater_check", "updater_download"}) {
    EXPECT_EQ(find_command(n)->form, AsyncForm::InTask) << n;
  }
  EXPECT_EQ(find_command("brain_rebuild_graph")->form, AsyncForm::Detached);
  EXPECT_EQ(find_command("brain_recompose_all")->form, AsyncForm::Detached);
  auto missing = unimplemented_commands();
  // An upper bound, so that giving more commands a body does not break the test. At least three of
  // the 160 must have one, and the two named below must be among them.
  EXPECT_LE(missing.size(), 157u);
  EXPECT_EQ(std::count(missing.begin(), missing.end(), "get_startup_recovery_state"), 0);
  EXPECT_EQ(std::count(missing.begin(), missing.end(), "get_abandoned_drain_thread_count"), 0);
}

// The names by kind, written down apart from the table.
const std::vector<std::string> kAsyncBlocking = {
    "agent_create_worktree", "agent_discard_worktree", "agent_merge_worktree", "brain_capture",
    "brain_fetch_backlinks", "brain_fetch_graph", "brain_fetch_graph_merged", "brain_fetch_neighbors",
    "brain_fetch_note_meta", "brain_fetch_search", "brain_health_detail", "brain_neighbours", "brain_query_css",
    "brain_retry_sidecar", "brain_seed", "brain_seed_estimate", "brain_stats", "brain_wipe", "git_revert_merge",
    "import_brain_from_github", "journal_query_events", "journal_retention_run", "project_create",
    "project_register", "project_set_active", "set_brain_config", "set_project"};
// These bodies run inside the task itself, so a failed argument and the body's answer both come
// from that task.
const std::vector<std::string> kAsyncInTask = {"agent_run", "agent_cli_chat_stream", "claude_chat_stream",
                                               "model_chat_stream", "updater_check", "updater_download"};
// Answered with null before the work is done, so the caller learns nothing of its result from the
// reply.
const std::vector<std::string> kAsyncDetached = {"brain_rebuild_graph", "brain_recompose_all"};
const std::vector<std::string> kArms = {"browser_playwright_screenshot", "get_abandoned_drain_thread_count",
                                        "get_startup_recovery_state", "git_orphan_worktrees",
                                        "is_worktree_script_eligible", "teams_active_config_write",
                                        "teams_write_org_context", "updater_restart_and_apply"};
// A command that changes kind has to move between these lists as well as in the table; a name left
// in the wrong list fails on its kind or its form.
const std::vector<std::string> kSync = {
    "agent_cli_available", "agent_run_kill", "agent_run_live_ids", "agent_schedule_cloud_stub",
    "agent_worktree_diff", "append_to_file", "brain_consolidate_now", "brain_fetch_health",
    "brain_fetch_recall_scoped", "brain_fetch_search_scoped", "brain_fetch_startup_context", "brain_ops_status",
    "brain_publish_github", "browser_playwright_click", "browser_playwright_close", "browser_playwright_fill",
    "browser_playwright_navigate", "browser_playwright_open", "browser_playwright_snapshot", "browser_recipe_close",
    "browser_recipe_open", "browser_recipe_step", "canvas_state_load", "canvas_state_save", "claude_available",
    "claude_chat_stream_cancel", "codex_chat_stream_cancel", "detect_history_sources", "find_git_root",
    "fs_create_dir", "fs_create_file", "fs_remove", "fs_rename", "get_brain_config", "get_brain_connection",
    "get_brain_info",
    "get_brain_port", "get_brain_projects", "get_cwd", "get_project_root", "get_system_pressure", "git_branches",
    "git_can_push", "git_commit", "git_current_branch", "git_diff", "git_log", "git_push", "git_stage",
    "git_status", "git_unstage", "github_api_get", "github_api_post", "github_oauth_device_code",
    "github_oauth_poll_token", "journal_activity_feed", "journal_agent_stats", "journal_attention_inbox",
    "journal_emit", "journal_emit_batch", "journal_fleet_overview", "journal_frontend_error",
    "journal_missions_current", "journal_since", "lsp_available", "lsp_notify", "lsp_request", "lsp_start",
    "lsp_stop", "mcp_call_server", "mcp_send_server_stdin", "mcp_spawn_server", "mcp_sse_call", "mcp_stop_server",
    "project_close", "project_list", "read_dir", "read_file", "read_file_base64", "read_text_file",
    "reload_agent_schedules", "run_shell", "run_tests", "run_worktree_script", "runner_ensure_started",
    "runner_status", "secret_delete", "secret_get", "secret_presence", "secret_set", "set_brain_projects",
    "set_missions_active", "teams_active_config_clear", "teams_active_config_read", "teams_archive_copy",
    "teams_github_token_clear", "teams_github_token_read", "teams_github_token_write", "teams_health",
    "teams_pull_repo", "teams_push_repo", "teams_resync", "telani_cdp_proxy_base", "terminal_kill",
    "terminal_resize", "terminal_spawn", "terminal_write", "updater_clear_staged", "updater_ignore_version",
    "updater_set_auto", "updater_state", "vorn_agent_delete", "vorn_agent_save", "vorn_agents_list", "web_fetch",
    "web_search", "write_file"};

TEST(Dispatch, EveryNameIsKnownWithItsKind) {
  // ASSERT_NE leaves only this lambda, so an unknown name ends the check of its own list and the
  // other lists are still checked.
  auto check = [](const std::vector<std::string>& names, Kind kind, AsyncForm form) {
    for (const auto& n : names) {
      const Command* c = find_command(n);
      ASSERT_NE(c, nullptr) << n;
      EXPECT_EQ(c->kind, kind) << n;
      EXPECT_EQ(c->form, form) << n;
    }
  };
  EXPECT_EQ(kSync.size(), 117u);
  check(kSync, Kind::Sync, AsyncForm::None);
  check(kArms, Kind::Dispatcher, AsyncForm::None);
  check(kAsyncBlocking, Kind::Async, AsyncForm::Blocking);
  check(kAsyncInTask, Kind::Async, AsyncForm::InTask);
  check(kAsyncDetached, Kind::Async, AsyncForm::Detached);

  // Through the dispatcher, with no managed states and a raw-bytes payload, so
  // that no body runs: every command that takes a value argument or a state is
  // known (its refusal is not "not found").
  vorn::AppHandle bare(std::make_shared<vorn::StateRegistry>(), std::make_shared<vorn::AppPaths>(), {});
  for (const auto& c : command_table()) {
    bool stops_before_body = false;
    // A value argument is refused because of the bytes payload and a state because none is
    // registered. A command that takes nothing, or just the application, has neither barrier and
    // its body would run, so it is skipped.
    for (const auto& p : c.params) stops_before_body |= p.what != ParamInfo::What::App;
    if (!stops_before_body) continue;
    auto r = ipc_call_bytes(bare, c.name, {1});
    ASSERT_TRUE(r.answered) << c.name;
    EXPECT_FALSE(r.ok) << c.name;
    // The text for an unknown name contains "not found", so any other refusal shows that the name
    // reached its table entry.
    EXPECT_EQ(r.error().find("not found"), std::string::npos) << c.name << ": " << r.error();
  }
}

TEST(Dispatch, DeclarationOrderDecidesWhichParameterFailsFirst) {
  struct Case {
    const char* command;
    std::vector<std::string> names;
  };
  // The order is part of the contract: parameters are resolved from left to right and the first
  // failure is the one reported. In lsp_start the two strings come before the states, while
  // terminal_spawn asks for its state first.
  std::vector<Case> cases = {
      {"lsp_start", {"repoPath", "language", "state", "projectRegistry", "app"}},
      {"terminal_spawn", {"state", "app", "cols", "rows", "cwd"}},
      {"project_close", {"id", "app", "registry", "journalState"}},
      {"canvas_state_save", {"app", "key", "json"}},
      {"updater_set_auto", {"app", "enabled"}},
      {"agent_run", {"app", "req", "agentPids", "projectState", "projectRegistry"}},
      {"journal_since", {"state", "projectId", "sinceMs", "limit"}},
      {"brain_consolidate_now", {"projectState", "pidState", "pressureState", "app"}},
      {"mcp_sse_call", {"url", "method", "params", "headers", "timeoutMs"}},
  };
  for (const auto& c : cases) {
    const Command* cmd = find_command(c.command);
    ASSERT_TRUE(cmd) << c.command;
    std::vector<std::string> got;
    for (const auto& p : cmd->params) got.push_back(p.name);
    EXPECT_EQ(got, c.names) << c.command;
  }
  auto app = make_app();
  // The two keys declared before token are present and valid, so token is the first that can fail.
  EXPECT_EQ(ipc_call(app.handle, "teams_push_repo", R"({"repoUrl":"u","localDir":"d"})").error(),
            "invalid args `token` for command `teams_push_repo`: command teams_push_repo missing required key token");
  EXPECT_EQ(ipc_call(app.handle, "brain_seed", "{}").error(),
            "invalid args `sources` for command `brain_seed`: command brain_seed missing required key sources");
  // A later key is not looked at once an earlier one failed.
  EXPECT_EQ(ipc_call(app.handle, "mcp_sse_call", R"({"url":5,"method":7})").error(),
            "invalid args `url` for command `mcp_sse_call`: invalid type: integer `5`, expected a string");
}

TEST(Dispatch, ArgumentTextsOfTheTable) {
  auto app = make_app();
  struct Case {
    const char* command;
    const char* payload;
    const char* error;
  };
  // A number of the right kind but out of range is an "invalid value", while another JSON kind is
  // an "invalid type". So 70000 is an invalid value for u16, which ends at 65535, and 4294967296
  // is one more than u32 can hold, but 2.0 is an invalid type although it is whole. In the first
  // mcp_sse_call case a null params passes and headers is reported; with the key left out, params
  // itself is reported.
  std::vector<Case> cases = {
      {"git_log", R"({"repoPath":"/x","limit":2.0})",
       "invalid args `limit` for command `git_log`: invalid type: floating point `2.0`, expected u32"},
      {"git_log", R"({"repoPath":"/x","limit":-1})",
       "invalid args `limit` for command `git_log`: invalid value: integer `-1`, expected u32"},
      {"terminal_resize", R"({"id":"t1","cols":70000,"rows":24})",
       "invalid args `cols` for command `terminal_resize`: invalid value: integer `70000`, expected u16"},
      {"git_status", R"({"repoPath":5})",
       "invalid args `repoPath` for command `git_status`: invalid type: integer `5`, expected a string"},
      {"git_status", R"({"repoPath":null})",
       "invalid args `repoPath` for command `git_status`: invalid type: null, expected a string"},
      {"read_file", R"({"path":"/p","maxBytes":-5})",
       "invalid args `maxBytes` for command `read_file`: invalid value: integer `-5`, expected u64"},
      {"web_fetch", R"({"url":"u","maxChars":-1})",
       "invalid args `maxChars` for command `web_fetch`: invalid value: integer `-1`, expected usize"},
      {"web_search", R"({"query":"q","maxResults":4294967296})",
       "invalid args `maxResults` for command `web_search`: invalid value: integer `4294967296`, expected u32"},
      {"mcp_call_server", R"({"id":"a","message":"m","timeoutMs":2.0})",
       "invalid args `timeoutMs` for command `mcp_call_server`: invalid type: floating point `2.0`, expected u64"},
      {"mcp_sse_call", R"({"url":"u","method":"m","params":null,"headers":{"a":1},"timeoutMs":1})",
       "invalid args `headers` for command `mcp_sse_call`: invalid type: integer `1`, expected a string"},
      {"mcp_sse_call", R"({"url":"u","method":"m","headers":{},"timeoutMs":1})",
       "invalid args `params` for command `mcp_sse_call`: command mcp_sse_call missing required key params"},
      {"git_stage", R"({"repoPath":"r","paths":"a"})",
       "invalid args `paths` for command `git_stage`: invalid type: string \"a\", expected a sequence"},
      {"set_missions_active", R"({"active":"yes"})",
       "invalid args `active` for command `set_missions_active`: invalid type: string \"yes\", expected a boolean"},
      {"set_missions_active", R"({})",
       "invalid args `active` for command `set_missions_active`: command set_missions_active missing required key active"},
      {"updater_ignore_version", R"({})",
       "invalid args `version` for command `updater_ignore_version`: command updater_ignore_version missing required key version"},
      // The record placeholder refuses scalars with the record's description.
      {"agent_run", R"({"req":"x"})",
       "invalid args `req` for command `agent_run`: invalid type: string \"x\", expected struct AgentRunRequest"},
      {"model_chat_stream", R"({"req":null})",
       "invalid args `req` for command `model_chat_stream`: invalid type: null, expected struct ModelChatRequest"},
      // Unknown keys are ignored; a payload that is no object has no keys.
      {"git_status", R"([1,2])",
       "invalid args `repoPath` for command `git_status`: command git_status missing required key repoPath"},
  };
  // Each payload fails in its arguments, so no body runs here even though the application has its
  // states.
  for (const auto& c : cases) {
    auto r = ipc_call(app.handle, c.command, c.payload);
    ASSERT_TRUE(r.answered) << c.command;
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.error(), c.error) << c.command << " " << c.payload;
  }

  // Accepted arguments, shown without running a body: with no managed states
  // the call goes on to the state declared after the arguments.
  vorn::AppHandle bare(std::make_shared<vorn::StateRegistry>(), std::make_shared<vorn::AppPaths>(), {});
  // An error about the state is the sign of success here: the arguments before it were accepted.
  // For an optional argument, a missing key and a null are both taken.
  std::vector<Case> accepted = {
      {"git_log", R"({"repoPath":"/x"})",
       "state `projectRegistry` (vorn::ProjectRegistry) of command `git_log` is not managed"},
      {"git_log", R"({"repoPath":"/x","limit":null})",
       "state `projectRegistry` (vorn::ProjectRegistry) of command `git_log` is not managed"},
      {"teams_health", R"({"accessToken":null})",
       "state `state` (vorn::TeamsSidecarState) of command `teams_health` is not managed"},
      {"project_list", R"({"x":1})", "state `registry` (vorn::ProjectRegistry) of command `project_list` is not managed"},
  };
  for (const auto& c : accepted) {
    EXPECT_EQ(ipc_call(bare, c.command, c.payload).error(), c.error) << c.command << " " << c.payload;
  }
}

TEST(Dispatch, MissingStateComesBeforeAnyArgument) {
  auto app = make_app();
  // The journal is not open: its state is declared first and reported first.
  auto r = ipc_call(app.handle, "journal_since", R"({"sinceMs":"bad"})");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error().find("`state`"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("`journal_since`"), std::string::npos) << r.error();
  // An argument error would mean that the payload was read before the state was fetched.
  EXPECT_EQ(r.error().find("invalid args"), std::string::npos) << r.error();

  // A handle without the managed states: the state's parameter name and the command.
  vorn::AppHandle bare(std::make_shared<vorn::StateRegistry>(), std::make_shared<vorn::AppPaths>(), {});
  auto s = ipc_call(bare, "get_startup_recovery_state");
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.error(),
            "state `state` (vorn::StartupCrashStateManaged) of command `get_startup_recovery_state` is not managed");
  // An argument before the state still fails first.
  auto t = ipc_call(bare, "git_log", R"({"repoPath":1})");
  // In git_log the path is declared before projectRegistry, so it is reported although the state
  // is missing too.
  EXPECT_EQ(t.error(), "invalid args `repoPath` for command `git_log`: invalid type: integer `1`, expected a string");
}

TEST(Dispatch, RawBytesPayload) {
  auto app = make_app();
  // The error names the first value argument and the kind of payload; the bytes are not tried as
  // JSON text.
  auto r = ipc_call_bytes(app.handle, "read_file", {0x41, 0x42});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error(),
            "invalid args `path` for command `read_file`: command read_file expected a value for key path but the "
            "IPC call used a bytes payload");
  // An optional key fails the same way.
  auto c = ipc_call_bytes(app.handle, "browser_playwright_click", {1});
  EXPECT_EQ(c.error(),
            "invalid args `selector` for command `browser_playwright_click`: command browser_playwright_click "
            "expected a value for key selector but the IPC call used a bytes payload");
  // No value arguments: the payload is never looked at (shown without
  // running the body: the call goes on to the missing state).
  vorn::AppHandle bare(std::make_shared<vorn::StateRegistry>(), std::make_shared<vorn::AppPaths>(), {});
  auto p = ipc_call_bytes(bare, "project_list", {1, 2, 3});
  EXPECT_EQ(p.error(), "state `registry` (vorn::ProjectRegistry) of command `project_list` is not managed");
  // This application has the state, and the command takes no value argument, so the call succeeds
  // with bytes as its payload.
  auto s = ipc_call_bytes(app.handle, "get_startup_recovery_state", {9});
  EXPECT_TRUE(s.ok);
}

TEST(Dispatch, AsynchronousMissingKeyIsRejectedByTheTask) {
  auto app = make_app();
  std::promise<std::string> got;
  vorn::platform::InvokeMessage m;
  m.command = "project_register";
  m.payload_json = "{}";
  m.reply.reject = [&](std::string t) { got.set_value(t); };
  m.reply.resolve = [&](std::string t) { got.set_value("resolved " + t); };
  // True although the call is going to be rejected: the message was taken, and the task sends the
  // error through the reply.
  EXPECT_TRUE(dispatch_ipc_command(app.handle, std::move(m)));
  // The reply may already have come by now; a promise keeps its value until the future is asked
  // for it.
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A rejection is JSON text too, here a quoted string, so it is parsed before it is compared.
  EXPECT_EQ(nlohmann::json::parse(f.get()).get<std::string>(),
            "invalid args `path` for command `project_register`: command project_register missing required key path");
  // Same for a task that runs its body within the task and one that answers at once.
  EXPECT_EQ(ipc_call(app.handle, "agent_run", "{}").error(),
            "invalid args `req` for command `agent_run`: command agent_run missing required key req");
}

TEST(Dispatch, StartupRecoveryStateAndDrainCount) {
  {
    auto app = make_app();
    auto r = ipc_call(app.handle, "get_startup_recovery_state", R"({"x":1})");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.json, R"({"state":"clean","consecutive":0})");
  }
  struct Case {
    std::uint32_t mode, count;
    const char* json;
  };
  // Mode 0 reports a count of 0 whatever was stored, here 5. Mode 1 is "recovered" and 2 is
  // "safe_mode", each with its own count. The 7 shows that a mode outside these falls on the side
  // of safe mode and not of a clean start.
  for (auto c : {Case{0, 5, R"({"state":"clean","consecutive":0})"}, Case{1, 2, R"({"state":"recovered","consecutive":2})"},
                 Case{2, 3, R"({"state":"safe_mode","consecutive":3})"},
                 Case{7, 4, R"({"state":"safe_mode","consecutive":4})"}}) {
    vorn::ManagedStateInputs in;
    in.start_mode = {c.mode, c.count};
    auto app = make_app(in);
    EXPECT_EQ(ipc_call(app.handle, "get_startup_recovery_state").json, c.json);
  }
  auto app = make_app();
  // The counter belongs to the process and other tests may have raised it, so the expected values
  // are taken relative to this reading.
  auto before = vorn::platform::ABANDONED_DRAIN_THREADS.load();
  EXPECT_EQ(ipc_call(app.handle, "get_abandoned_drain_thread_count").json, std::to_string(before));
  // Raised between two calls on the same application, to show that the count is read at each call
  // and not stored when the application is built.
  vorn::platform::ABANDONED_DRAIN_THREADS += 3;
  auto r = ipc_call_bytes(app.handle, "get_abandoned_drain_thread_count", {1});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, std::to_string(before + 3));
}

TEST(CallingConvention, BodiesReceiveTypedArgumentsInOrder) {
  auto app = make_app();
  // The 99 is a marker: the first call leaves limit out, and seeing it empty afterwards proves
  // that the body ran and was given no value.
  std::optional<std::uint32_t> seen_limit = 99;
  std::string seen_repo;
  auto body = [&](std::string repo, std::optional<std::uint32_t> limit,
                  std::shared_ptr<vorn::ProjectRegistry> reg) -> Answer {
    seen_repo = repo;
    seen_limit = limit;
    return reg ? answer_string("ok") : err("no registry");
  };
  // The descriptors match the body's parameters by position, while their strings are the JSON keys
  // and the names used in errors. Swapping two descriptors without the parameters would feed the
  // wrong argument.
  Command c = sync("probe_log", body, Req<Str>{"repoPath"}, Opt<U32>{"limit"},
                   St<vorn::ProjectRegistry>{"projectRegistry"});
  EXPECT_TRUE(c.implemented);
  EXPECT_EQ(run(c, app.handle, R"({"repoPath":"/r"})").json, "\"ok\"");
  EXPECT_EQ(seen_repo, "/r");
  EXPECT_FALSE(seen_limit);
  run(c, app.handle, R"({"repoPath":"/r","limit":null})");
  EXPECT_FALSE(seen_limit);
  // Zero is a value and must not be confused with an argument left out.
  run(c, app.handle, R"({"repoPath":"/r","limit":0})");
  EXPECT_EQ(seen_limit, 0u);

  std::optional<std::int64_t> since;
  // The same key and the same -1 are used with a signed and an unsigned type; the declared type
  // alone decides that the first is accepted and the second refused.
  Command s = sync("probe_since", [&](std::int64_t v) { since = v; return answer_null(); }, Req<I64>{"sinceMs"});
  EXPECT_EQ(run(s, app.handle, R"({"sinceMs":-1})").json, "null");
  EXPECT_EQ(since, -1);
  Command u = sync("probe_unsigned", [&](std::uint64_t) { return answer_null(); }, Req<U64>{"sinceMs"});
  EXPECT_EQ(run(u, app.handle, R"({"sinceMs":-1})").error(),
            "invalid args `sinceMs` for command `probe_unsigned`: invalid value: integer `-1`, expected u64");

  // Any JSON value: present null reaches the body; a missing key does not.
  std::string seen_params;
  // The text joins the JSON value and the selector, so "null<absent>" shows in one comparison that
  // params arrived as a JSON null and selector as no value.
  Command any = sync("probe_any", [&](nlohmann::json v, std::optional<std::string> sel) {
    seen_params = v.dump() + (sel ? *sel : "<absent>");
    return answer_null();
  }, Req<AnyJson>{"params"}, Opt<Str>{"selector"});
  EXPECT_TRUE(run(any, app.handle, R"({"params":null,"extra":[1]})").ok);
  EXPECT_EQ(seen_params, "null<absent>");
  EXPECT_EQ(run(any, app.handle, R"({})").error(),
            "invalid args `params` for command `probe_any`: command probe_any missing required key params");

  // A body error rejects unchanged; answers of every kind.
  Command e = sync("probe_err", [] { return Answer(err("it broke: \"x\"")); });
  auto r = run(e, app.handle, "{}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, R"("it broke: \"x\"")");
  Command l = sync("probe_list", [] { return answer_string_list({"a", "b"}); });
  EXPECT_EQ(run(l, app.handle, "{}").json, R"(["a","b"])");
}

TEST(CallingConvention, ArgumentsParsedByTheCallerAreTakenInsteadOfTheText) {
  auto app = make_app();
  std::string seen;
  // Writes both arguments into one string, with "-" for a missing limit, so that "/r/3" shows
  // where each came from.
  Command c = sync("probe_parsed", [&](std::string repo, std::optional<std::uint32_t> limit) {
    seen = repo + "/" + (limit ? std::to_string(*limit) : "-");
    return answer_null();
  }, Req<Str>{"repoPath"}, Opt<U32>{"limit"});
  // The result of the parse is dereferenced unchecked, so the texts given here have to be valid
  // JSON.
  auto parsed = [](const char* text) { return std::make_shared<vorn::JsonDocument>(*vorn::parse_json_document(text)); };
  // The text is not read once parsed arguments are there.
  EXPECT_TRUE(run(c, app.handle, "not json", false, parsed(R"({"repoPath":"/r","limit":3})")).ok);
  EXPECT_EQ(seen, "/r/3");
  // The text holds no limit, so an error about 2.0 can come only from the document.
  EXPECT_EQ(run(c, app.handle, R"({"repoPath":"/r"})", false, parsed(R"({"repoPath":"/r","limit":2.0})")).error(),
            "invalid args `limit` for command `probe_parsed`: invalid type: floating point `2.0`, expected u32");
  // Parsed arguments that are no object have no keys, as text that is none.
  EXPECT_EQ(run(c, app.handle, R"({"repoPath":"/r"})", false, parsed(R"(["/r"])")).error(),
            "invalid args `repoPath` for command `probe_parsed`: command probe_parsed missing required key repoPath");
  // A bytes payload still wins.
  EXPECT_EQ(run(c, app.handle, "{}", true, parsed(R"({"repoPath":"/r"})")).error(),
            "invalid args `repoPath` for command `probe_parsed`: command probe_parsed expected a value for key repoPath "
            "but the IPC call used a bytes payload");
}

TEST(CallingConvention, ARecordRefusesAKeyItsObjectRepeats) {
  auto app = make_app();
  std::string seen;
  // Joins the slug, the number of teams and the dump of extra, if there is one: "acme/1" for a
  // plain payload with one team.
  Command c = sync("probe_org", [&](records::OrgContextJson org, std::optional<nlohmann::json> extra) {
    seen = org.org_slug + "/" + std::to_string(org.teams.size()) + (extra ? "/" + extra->dump() : "");
    return answer_null();
  }, Req<Rec<records::OrgContextJson>>{"payload", {"struct OrgContextJson"}}, Opt<AnyJson>{"extra"});
  // The team text goes inside the teams array. The second text goes after the payload object has
  // closed, so it has to begin with a comma.
  auto org = [](const std::string& team, const std::string& top_extra = "") {
    return R"({"payload":{"userId":"u","orgId":"o","orgSlug":"acme","isOrgAdmin":false,"teams":[)" + team +
           R"(],"depts":[]})" + top_extra + "}";
  };
  const std::string team = R"({"slug":"core","name":"Core","visibility":"org"})";
  // A repeat is an error only for a key that a record reads, at the top of the record or in a
  // record nested in it. Elsewhere the last value counts, and what an earlier one held is not
  // examined.
  struct Case {
    const char* what;
    std::string args;
    std::string error;  // empty: read
  } cases[] = {
      {"plain", org(team), ""},
      {"a record's key twice", org(R"({"slug":"a","slug":"b","name":"n","visibility":"org"})"),
       "invalid args `payload` for command `probe_org`: duplicate field `slug`"},
      {"the outer record's key twice",
       R"({"payload":{"userId":"u","orgId":"o","orgSlug":"a","orgSlug":"b","isOrgAdmin":false,"teams":[],"depts":[]}})",
       "invalid args `payload` for command `probe_org`: duplicate field `orgSlug`"},
      // A key the record does not know is skipped, however often it comes.
      {"an unknown key twice", org(R"({"slug":"a","color":1,"color":2,"name":"n","visibility":"org"})"), ""},
      // A value taken whole keeps the last of two keys, as a top-level argument does.
      {"any value", org(team, R"(,"extra":{"k":1,"k":2})"), ""},
      // The repeat was in a value that a later one of the same key replaced.
      {"a replaced value", org(team, R"(,"extra":{"x":{"a":1,"a":2}},"extra":{"x":{"a":3}})"), ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The text the dispatcher reads itself, and arguments read by the caller.
    auto doc = vorn::parse_json_document(k.args);
    ASSERT_TRUE(doc);
    // Both ways must give the same outcome. The second sends "{}" as text, so reading the text by
    // mistake would show up as a missing payload key.
    for (auto outcome : {run(c, app.handle, k.args),
                         run(c, app.handle, "{}", false, std::make_shared<vorn::JsonDocument>(std::move(*doc)))}) {
      if (k.error.empty()) {
        EXPECT_TRUE(outcome.ok) << outcome.json;
      } else {
        EXPECT_EQ(outcome.error(), k.error);
      }
    }
  }
  // Run again outside the loop because seen holds just the latest call; here the value itself is
  // checked, with k taken from the second of the two keys.
  run(c, app.handle, org(team, R"(,"extra":{"k":1,"k":2})"));
  EXPECT_EQ(seen, R"(acme/1/{"k":2})");
  run(c, app.handle, org(team, R"(,"extra":{"x":{"a":1,"a":2}},"extra":{"x":{"a":3}})"));
  EXPECT_EQ(seen, R"(acme/1/{"x":{"a":3}})");
}

TEST(CallingConvention, AsyncFormsAndJoinFailure) {
  auto app = make_app();
  std::vector<vorn::PanicInfo> panics;
  std::mutex pm;
  // The hook is process-wide and can be called from the thread that runs a body, hence the lock.
  // It is put back before the list is read, so that it does not outlive the variables it refers
  // to.
  auto previous = vorn::set_panic_hook([&](const vorn::PanicInfo& i) {
    std::lock_guard<std::mutex> g(pm);
    panics.push_back(i);
  });

  // The exception ends the blocking job, and the waiting task turns that into an ordinary
  // rejection made of the command's name, the join failure and the exception's text. The caller
  // still gets a reply.
  Command boom = async_blocking("probe_query", [](std::string) -> Answer { throw std::runtime_error("disk gone"); },
                                Req<Str>{"q"});
  auto r = run(boom, app.handle, R"({"q":"x"})");
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.error(), "probe_query: blocking task join failed: job panicked: disk gone");
  // Body errors pass through unchanged.
  Command fails = async_blocking("probe_fail", [] { return Answer(err("probe_fail: nope")); });
  EXPECT_EQ(run(fails, app.handle, "{}").error(), "probe_fail: nope");
  Command ok = async_in_task("probe_task", [](bool b) { return answer_bool(!b); }, Req<Bool>{"b"});
  EXPECT_EQ(run(ok, app.handle, R"({"b":false})").json, "true");

  // A detached body: null at once, the work goes on afterwards.
  std::promise<void> release;
  // A shared future, so that the body keeps its own copy to wait on while the test holds the
  // promise.
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  Command bg = async_detached("probe_rebuild", [&, released] {
    released.wait();
    finished = true;
    return answer_null();
  });
  auto d = run(bg, app.handle, "{}");
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.json, "null");
  // No race here: the body cannot pass its wait before release is set on the next line.
  EXPECT_FALSE(finished.load());
  release.set_value();
  // The body writes to a local variable of this test, so the test has to wait for it before it
  // returns.
  vorn::test::eventually([&] { return finished.load(); });
  EXPECT_TRUE(finished.load());

  // A not-yet-built detached command says so instead of answering null.
  Command nb = async_detached("probe_unbuilt", NOT_YET, AppParam{});
  EXPECT_FALSE(nb.implemented);
  EXPECT_EQ(run(nb, app.handle, "{}").error(), "probe_unbuilt: not implemented yet");
  Command ns = sync("probe_unbuilt_sync", NOT_YET, Req<Str>{"a"});
  // The arguments are converted before the missing body is noticed, so a wrong type is reported
  // first and the second call, with a valid one, gets the other message.
  EXPECT_EQ(run(ns, app.handle, R"({"a":5})").error(),
            "invalid args `a` for command `probe_unbuilt_sync`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(run(ns, app.handle, R"({"a":"x"})").error(), "probe_unbuilt_sync: not implemented yet");

  // A synchronous body that throws is a panic of that call only.
  Command sp = sync("probe_sync", []() -> Answer { vorn::panic("bad state"); });
  EXPECT_EQ(run(sp, app.handle, "{}").error(), "probe_sync: command panicked: bad state");
  vorn::set_panic_hook(previous);
  std::lock_guard<std::mutex> g(pm);
  // Two of the calls above panicked. The body that returned an error and the commands without a
  // body were plain rejections and must not reach the hook.
  ASSERT_EQ(panics.size(), 2u);
  EXPECT_EQ(panics[0].message, "disk gone");
  EXPECT_EQ(panics[1].message, "bad state");
  EXPECT_NE(panics[1].file.find("dispatch_test.cpp"), std::string::npos);
}

TEST(CallingConvention, LongTaskBodiesDoNotStarveOtherTasks) {
  auto app = make_app();
  std::promise<void> release;
  auto gate = release.get_future().share();
  // Shared with the body, which counts itself in before it waits, so the test can tell when a body
  // is really running and not just queued.
  auto entered = std::make_shared<std::atomic<int>>(0);
  Command hold = async_in_task("probe_stream", [gate, entered] {
    entered->fetch_add(1);
    gate.wait();
    return answer_null();
  });
  std::vector<std::future<vorn::testing::IpcOutcome>> held;
  for (int i = 0; i < 20; ++i) {
    // run() blocks until its reply comes, so each held call needs a thread of its own on the
    // calling side.
    held.push_back(std::async(std::launch::async, [&] { return run(hold, app.handle, "{}"); }));
  }
  // Every long body is running and held.
  EXPECT_TRUE(vorn::test::eventually([&] { return entered->load() == 20; }));
  Command quick = async_in_task("probe_quick", [] { return answer_bool(true); });
  // Answered while the long bodies are still held: before the gate opens.
  auto answered = std::async(std::launch::async, [&] { return run(quick, app.handle, "{}"); });
  const bool ran = answered.wait_for(vorn::test::kPatience) == std::future_status::ready;
  // A soft check on purpose: returning here would leave the gate closed while the destructors of
  // the std::async futures wait for calls that have not finished.
  EXPECT_TRUE(ran) << "the quick task waited for the held ones";
  // Each run() gives up after ten seconds, so the gate has to open before that for the held calls
  // to answer null below.
  release.set_value();
  EXPECT_EQ(answered.get().json, "true");
  for (auto& f : held) EXPECT_EQ(f.get().json, "null");
}
