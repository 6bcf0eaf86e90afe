// test-labels: integ
// The bundled typescript-language-server on a small TypeScript project
// (tests/fixtures/lsp_project), driven through the command table as the
// interface drives it.
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lsp/messaging.hpp"
#include "lsp/session.hpp"
#include "platform/process/tree_kill.hpp"
#include "support/ipc_call.hpp"
#include "support/log_capture.hpp"
#include "support/lsp_env.hpp"
#include "support/patience.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vorn::lsp;
using nlohmann::json;
using vorn::testing::ipc_call;

namespace {

// Runs a real typescript-language-server process against a scratch copy of a small project and
// checks what comes back over the lsp_* commands. SetUp copies the project, start() yields a
// session id, and initialize() completes the protocol handshake that precedes document traffic.
// Requests return their reply directly, while diagnostics arrive separately as events that a test
// waits for. The last test compares process ids taken before and after a second start, to show
// that the whole old process tree is gone.
class RealLspServerTest : public vorn::test::LspEnv {
 protected:
  void SetUp() override {
    LspEnv::SetUp();
    project = tmp.path / "web-app";
    fs::copy(fs::path(VORN_SOURCE_DIR) / "tests/fixtures/lsp_project", project, fs::copy_options::recursive);
  }

  // Nothing is percent-encoded, so the project path must hold no characters that need it. An empty
  // `rel` gives the project root with a trailing slash, because joining an empty path appends a
  // separator.
  std::string uri(const std::string& rel) const { return "file://" + (project / rel).string(); }

  // The answer of a call, checked to be a success.
  json call(const std::string& command, const json& args, std::chrono::milliseconds wait = 10s) {
    // The checks are EXPECTs because a fatal assertion cannot be used in a function that returns a
    // value. After a failure the caller gets a null JSON value and carries on.
    auto out = ipc_call(app, command, args.dump(), wait);
    EXPECT_TRUE(out.answered) << command;
    EXPECT_TRUE(out.ok) << command << ": " << out.json;
    return out.ok ? json::parse(out.json) : json();
  }

  std::string start() {
    // Starting gets 30 s instead of the default 10 s. An answer that is not a string becomes an
    // empty id.
    json id = call("lsp_start", {{"repoPath", project.string()}, {"language", "typescript"}}, 30s);
    return id.is_string() ? id.get<std::string>() : std::string();
  }

  // The reply of lsp_request, parsed.
  json request(const std::string& id, const std::string& method, const json& params) {
    // The parameters travel as JSON text inside the JSON arguments, and the reply comes back the
    // same way. That is why there are two parses: call() decodes the outer string and the next
    // line decodes its content.
    json text = call("lsp_request", {{"serverId", id}, {"method", method}, {"paramsJson", params.dump()}});
    return text.is_string() ? json::parse(text.get<std::string>()) : json();
  }

  void notify(const std::string& id, const std::string& method, const json& params) {
    call("lsp_notify", {{"serverId", id}, {"method", method}, {"paramsJson", params.dump()}});
  }

  json initialize(const std::string& id) {
    json caps = {{"textDocument", {{"publishDiagnostics", json::object()}, {"completion", json::object()}}}};
    // The order is fixed by the protocol: "initialized" may go out only after the reply to
    // "initialize" has arrived, and request() blocks until then. A null processId gives the server
    // no parent process to watch.
    json result = request(id, "initialize", {{"processId", nullptr}, {"rootUri", uri("")}, {"capabilities", caps}});
    notify(id, "initialized", json::object());
    return result;
  }

  // Every process below `pid`.
  static std::set<int> descendants(int pid) {
    // Repeats passes over one process snapshot until a pass adds nothing, since a child may be
    // listed before its parent. With pid 10 and the entries 12 (parent 11) and 11 (parent 10), the
    // first pass finds 11, the second 12, and the third ends the loop. The root is seeded to start
    // the search and erased at the end.
    std::set<int> found{pid};
    bool grew = true;
    auto all = vorn::platform::detail::scan_proc();
    while (grew) {
      grew = false;
      for (const auto& p : all) {
        if (found.count(p.ppid) && found.insert(p.pid).second) grew = true;
      }
    }
    found.erase(pid);
    return found;
  }

  fs::path project;
};

}  // namespace

TEST_F(RealLspServerTest, TheBundledServerIsFoundBeforePath) {
  auto cmd = resolve_lsp_server_command("typescript", default_server_search());
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(cmd->program.ends_with("/resources/lsp/node_modules/.bin/typescript-language-server")) << cmd->program;
  EXPECT_EQ(cmd->args, std::vector<std::string>{"--stdio"});
  // The language name is matched without regard to case, but the short form "ts" is not accepted
  // as an alias.
  EXPECT_EQ(call("lsp_available", {{"language", "TypeScript"}}), true);
  EXPECT_EQ(call("lsp_available", {{"language", "ts"}}), false);
}

TEST_F(RealLspServerTest, CompletionsAndDiagnosticsOnAProject) {
  std::string id = start();
  // Fatal, because the calls below address the server by this id.
  ASSERT_EQ(id, lsp_session_id("typescript", project.string()));

  json init = initialize(id);
  ASSERT_TRUE(init.contains("capabilities")) << init.dump();
  EXPECT_TRUE(init["capabilities"]["completionProvider"].is_object()) << init.dump();

  std::string text = vorn::test::read_file_text(project / "src/index.ts");
  notify(id, "textDocument/didOpen",
         {{"textDocument", {{"uri", uri("src/index.ts")}, {"languageId", "typescript"}, {"version", 1}, {"text", text}}}});

  // The type error of line 3 comes back as a server notification.
  auto diag = wait_event(LSP_MESSAGE_EVENT, "\"code\":2322");
  ASSERT_TRUE(diag) << "no diagnostics for the type error";
  // Compares raw text, so it also pins the key order of the forwarded message, which the parsed
  // checks below cannot see.
  EXPECT_TRUE(diag->payload.starts_with(R"({"method":"textDocument/publishDiagnostics","params":{"diagnostics":[)"))
      << diag->payload;
  json d = json::parse(diag->payload);
  EXPECT_EQ(d["params"]["uri"], uri("src/index.ts"));
  bool found = false;
  for (const auto& one : d["params"]["diagnostics"]) {
    if (one["code"] == 2322) {
      found = true;
      // Protocol lines count from zero, so 2 is the third line of the file.
      EXPECT_EQ(one["range"]["start"]["line"], 2);
      EXPECT_NE(one["message"].get<std::string>().find("not assignable to type 'number'"), std::string::npos);
    }
  }
  EXPECT_TRUE(found) << diag->payload;

  // Members of a string after `"x".` on line 5, within the request's own wait.
  json completion = request(id, "textDocument/completion",
                            {{"textDocument", {{"uri", uri("src/index.ts")}}}, {"position", {{"line", 4}, {"character", 25}}}});
  std::set<std::string> labels;
  // A null reply leaves this loop without items, and the label check then fails and prints the
  // reply.
  for (const auto& item : completion["items"]) labels.insert(item["label"].get<std::string>());
  EXPECT_TRUE(labels.count("toUpperCase")) << completion.dump().substr(0, 500);

  EXPECT_EQ(call("lsp_stop", {{"serverId", id}}), nullptr);
  EXPECT_EQ(session_count(), 0u);
}

TEST_F(RealLspServerTest, ARestartEndsTheOldServerWithItsChildren) {
  vorn::test::LogCapture logs(vorn::test::LogCapture::Form::LevelTargetMessage);
  std::string id = start();
  initialize(id);
  // The server runs the TypeScript server as child processes of its own.
  int first = server_pid(id);
  // Must be collected before the restart, because the session id leads to the new process
  // afterwards. The children appear some time after the server itself, hence the polling.
  std::set<int> old_tree;
  vorn::test::eventually([&] { return !(old_tree = descendants(first)).empty(); });
  ASSERT_FALSE(old_tree.empty());
  old_tree.insert(first);

  ASSERT_EQ(start(), id);
  EXPECT_TRUE(logs.has(fmt::format("INFO|app_lib::lsp|stop_lsp_session: replacing existing session '{}'", id)));
  // The server itself is reaped; its children (re-parented to this test, a
  // subreaper) are dead.
  EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", first)));
  // Checked in addition to the /proc test above, because a dead child that has not been reaped
  // still has a /proc entry.
  for (int pid : old_tree) EXPECT_FALSE(vorn::test::process_alive(pid)) << pid << " is left";
  // The replacement is a new process without protocol state, so it needs its own handshake.
  json init = initialize(id);
  EXPECT_TRUE(init["capabilities"]["completionProvider"].is_object());
}
