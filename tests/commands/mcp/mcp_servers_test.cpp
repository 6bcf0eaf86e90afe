// test-labels: integ
// Local MCP servers with a stand-in server (tests/fakes/fake_mcp_server.py):
// answers found among noise and returned byte for byte, matched by id, time-
// outs, servers that quit, replacing and stopping with the whole tree, the
// exit step's count line, per-server locks, output read while a server runs,
// the line cap and the write deadline.
#include "commands/mcp/servers.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/app.hpp"
#include "lib/exit_cleanup.hpp"
#include "platform/process/process.hpp"
#include "support/ipc_call.hpp"
#include "support/log_capture.hpp"
#include "support/patience.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"

using namespace vorn::commands::mcp;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The time-out of a call whose subject is not its time-out: a safety net.
constexpr std::uint64_t kAnswerMs = 120000;

std::string request(int id, const std::string& method, const json& params = json::object()) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

class McpServers : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    kill_all_mcp_servers();
  }
  void TearDown() override {
    kill_all_mcp_servers();
    vorn::APP_SHUTTING_DOWN.store(false);
    vorn::platform::set_spawns_refused(false);
    NoLeftoverProcesses::TearDown();
  }

  void spawn(const std::string& id, std::vector<std::string> extra = {},
             const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args{vorn::test::fake_path("fake_mcp_server.py")};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = mcp_spawn_server(id, "python3", args, env);
    ASSERT_TRUE(r) << r.error();
  }

  static json result_of(const vorn::Result<std::string>& answer) {
    EXPECT_TRUE(answer) << answer.error();
    return answer ? json::parse(*answer).value("result", json()) : json();
  }
};

TEST_F(McpServers, NoiseIsSkippedAndTheAnswerComesBackByteForByte) {
  spawn("x");
  auto answer = mcp_call_server("x", request(1, "noise"), kAnswerMs);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"jsonrpc":"2.0", "id":1,"result":{"z": 1.50, "a":[1, 2]}})");
  // A string id and an answer whose id is null.
  answer = mcp_call_server("x", R"({"jsonrpc":"2.0","id":"req-2","method":"noise"})", kAnswerMs);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"jsonrpc":"2.0", "id":"req-2","result":{"z": 1.50, "a":[1, 2]}})");
  answer = mcp_call_server("x", request(3, "null_id"), kAnswerMs);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
}

TEST_F(McpServers, AnswersAreMatchedToTheirRequestById) {
  spawn("x");
  // An answer to another id and the server's own request with our id go by.
  EXPECT_EQ(result_of(mcp_call_server("x", request(4, "late_first"), kAnswerMs)), "fresh");
  // An answer to a message sent earlier waits in the output; a call with
  // another id does not take it.
  ASSERT_TRUE(mcp_send_server_stdin("x", request(8, "echo", "old")));
  EXPECT_EQ(result_of(mcp_call_server("x", request(9, "echo", "new"), kAnswerMs)), "new");
  // After a time-out the late answer is not taken for the next request.
  auto late = mcp_call_server("x", request(10, "sleep", {{"ms", 400}}), 100);
  ASSERT_FALSE(late);
  EXPECT_EQ(result_of(mcp_call_server("x", request(11, "echo", "next"), kAnswerMs)), "next");
  // A message without an id takes the first line that has one.
  ASSERT_TRUE(mcp_send_server_stdin("x", request(12, "echo", "queued")));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(result_of(mcp_call_server("x", "no JSON at all", kAnswerMs)), "queued");
}

TEST_F(McpServers, TimeOutAndTheServerIsFreeAgain) {
  spawn("x");
  const auto start = Clock::now();
  auto r = mcp_call_server("x", request(1, "never"), 200);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "MCP server 'x' timed out after 200ms waiting for response");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, vorn::test::kPatience);
  r = mcp_call_server("x", request(2, "echo"), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "MCP server 'x' timed out after 0ms waiting for response");
  EXPECT_EQ(result_of(mcp_call_server("x", request(3, "echo", 3), kAnswerMs)), 3);
  EXPECT_EQ(mcp_server_count(), 1u);
}

TEST_F(McpServers, AServerThatQuitsClosedStdoutAndStaysRegistered) {
  spawn("x");
  auto r = mcp_call_server("x", request(1, "quit"), kAnswerMs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "MCP server 'x' closed stdout");
  EXPECT_EQ(mcp_server_count(), 1u);
  // Its stdin is gone too by now.
  std::this_thread::sleep_for(100ms);
  r = mcp_call_server("x", request(2, "echo"), 1000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == "Failed to write to MCP server stdin: Broken pipe (os error 32)" ||
              r.error() == "MCP server 'x' closed stdout")
      << r.error();
  ASSERT_TRUE(mcp_stop_server("x"));
  EXPECT_EQ(mcp_server_count(), 0u);
}

TEST_F(McpServers, UnknownIds) {
  EXPECT_TRUE(mcp_stop_server("nope"));
  auto s = mcp_send_server_stdin("nope", "{}");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "MCP server 'nope' not found");
  auto c = mcp_call_server("nope", "{}", 100);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "MCP server 'nope' not found");
}

TEST_F(McpServers, ArgumentsAndEnvironmentReachTheServer) {
  spawn("x", {}, {{"VORN_MCP_TEST_VALUE", "v=1 two"}, {"PATH", ::getenv("PATH")}});
  EXPECT_EQ(result_of(mcp_call_server("x", request(1, "env", {{"name", "VORN_MCP_TEST_VALUE"}}), kAnswerMs)), "v=1 two");
  EXPECT_EQ(result_of(mcp_call_server("x", request(2, "env", {{"name", "VORN_NOT_SET_ANYWHERE"}}), kAnswerMs)), json());
  // A failed start names the command and the system's reason.
  auto bad = mcp_spawn_server("y", "/nonexistent/mcp-server", {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Failed to spawn MCP server '/nonexistent/mcp-server': No such file or directory (os error 2)");
}

TEST_F(McpServers, ReplacingEndsTheOlderTreeAndAFailedStartKeepsIt) {
  spawn("x");
  auto pids = result_of(mcp_call_server("x", request(1, "spawn"), kAnswerMs));
  ASSERT_EQ(pids.size(), 2u);
  const int old_server = *mcp_server_pid("x");
  spawn("x");
  EXPECT_FALSE(vorn::test::process_alive(old_server));
  EXPECT_FALSE(vorn::test::process_alive(pids[0].get<int>()));
  EXPECT_FALSE(vorn::test::process_alive(pids[1].get<int>()));
  EXPECT_NE(*mcp_server_pid("x"), old_server);
  EXPECT_EQ(result_of(mcp_call_server("x", request(2, "echo", "new"), kAnswerMs)), "new");

  const int current = *mcp_server_pid("x");
  ASSERT_FALSE(mcp_spawn_server("x", "/nonexistent/mcp-server", {}, {}));
  EXPECT_EQ(*mcp_server_pid("x"), current);
  EXPECT_EQ(result_of(mcp_call_server("x", request(3, "echo", "still"), kAnswerMs)), "still");
}

TEST_F(McpServers, StoppingKillsTheWholeTree) {
  spawn("x");
  auto pids = result_of(mcp_call_server("x", request(1, "spawn"), kAnswerMs));
  ASSERT_EQ(pids.size(), 2u);
  const int server = *mcp_server_pid("x");
  ASSERT_TRUE(mcp_stop_server("x"));
  EXPECT_EQ(mcp_server_count(), 0u);
  for (int pid : {server, pids[0].get<int>(), pids[1].get<int>()}) EXPECT_FALSE(vorn::test::process_alive(pid)) << pid;
}

TEST_F(McpServers, StoppingEndsACallThatIsWaiting) {
  vorn::test::TempDir dir;
  const std::string arrived = (dir.path / "arrived").string();
  spawn("x");
  // The server answers "alone" after 300 s at the earliest, the call itself
  // would time out after ten minutes: an end within the test's patience is
  // the stop's doing.
  auto waiting = std::async(std::launch::async, [&] {
    return mcp_call_server("x", request(1, "meet", {{"mark", arrived}, {"await", (dir.path / "never").string()}}),
                           600000);
  });
  ASSERT_TRUE(vorn::test::eventually([&] { return std::filesystem::exists(arrived); }));
  ASSERT_TRUE(mcp_stop_server("x"));
  ASSERT_EQ(waiting.wait_for(vorn::test::kPatience), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "MCP server 'x' closed stdout");
}

TEST_F(McpServers, CallsToTwoServersDoNotWaitForEachOther) {
  vorn::test::TempDir dir;
  const std::string a_in = (dir.path / "a-in").string();
  const std::string b_in = (dir.path / "b-in").string();
  spawn("a");
  spawn("b");
  // Each server marks that its call arrived, then waits for the other's mark:
  // both answer "met" only when both calls were in flight at once (one after
  // the other, the first would wait in vain and answer "alone").
  auto first = std::async(std::launch::async, [&] {
    return mcp_call_server("a", request(1, "meet", {{"mark", a_in}, {"await", b_in}, {"limit_s", 120}}), kAnswerMs);
  });
  auto second = std::async(std::launch::async, [&] {
    return mcp_call_server("b", request(1, "meet", {{"mark", b_in}, {"await", a_in}, {"limit_s", 120}}), kAnswerMs);
  });
  EXPECT_EQ(result_of(first.get()), "met");
  EXPECT_EQ(result_of(second.get()), "met");

  // Nor do spawning, calling, sending and stopping wait for a call to another
  // server: the call to a stays in flight until the test releases it, after
  // the work on c is done.
  const std::string a_busy = (dir.path / "a-busy").string();
  const std::string release = (dir.path / "release").string();
  auto slow = std::async(std::launch::async, [&] {
    return mcp_call_server("a", request(2, "meet", {{"mark", a_busy}, {"await", release}}), kAnswerMs);
  });
  ASSERT_TRUE(vorn::test::eventually([&] { return std::filesystem::exists(a_busy); }));
  spawn("c");
  EXPECT_EQ(result_of(mcp_call_server("c", request(1, "echo", "c"), kAnswerMs)), "c");
  EXPECT_TRUE(mcp_send_server_stdin("a", request(99, "echo")));
  EXPECT_TRUE(mcp_stop_server("c"));
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout) << "the call to a ended before it was released";
  vorn::test::write_file_text(release, "go");
  EXPECT_EQ(result_of(slow.get()), "met");
}

TEST_F(McpServers, OutputIsReadWhileTheServerRuns) {
  vorn::test::TempDir dir;
  const auto marker = dir.path / "flooded";
  // 4 MiB of log lines, far more than a pipe holds, before anyone calls.
  spawn("x", {"--flood", std::to_string(4 << 20), marker.string()});
  EXPECT_TRUE(vorn::test::eventually([&] { return std::filesystem::exists(marker); }))
      << "the server stalled on a full stdout";
  EXPECT_EQ(result_of(mcp_call_server("x", request(1, "echo", "after"), kAnswerMs)), "after");
}

TEST_F(McpServers, LinesLongerThanTheCapAndLinesThatAreNotUtf8) {
  spawn("x");
  auto r = mcp_call_server("x", request(1, "big", {{"bytes", MAX_LINE_BYTES + 100}}), kAnswerMs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read from MCP server stdout: line longer than 33554432 bytes");
  // The reader found the next line again.
  auto big = mcp_call_server("x", request(2, "big", {{"bytes", 1 << 20}}), kAnswerMs);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->size(), static_cast<std::size_t>(1 << 20));
  r = mcp_call_server("x", request(3, "bad_utf8"), kAnswerMs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read from MCP server stdout: stream did not contain valid UTF-8");
  EXPECT_EQ(result_of(mcp_call_server("x", request(4, "echo", 4), kAnswerMs)), 4);
}

TEST_F(McpServers, WritesToAServerThatStoppedReadingEndAtTheirDeadline) {
  spawn("x");
  spawn("y");
  ASSERT_FALSE(mcp_call_server("x", request(1, "hang"), 100));
  const std::string huge = request(2, "echo", std::string(4 << 20, 'a'));
  const auto start = Clock::now();
  auto r = mcp_call_server("x", huge, 300);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to write to MCP server stdin: timed out");
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, vorn::test::kPatience);
  // The other server was never held up.
  EXPECT_EQ(result_of(mcp_call_server("y", request(1, "echo", "y"), kAnswerMs)), "y");
}

TEST_F(McpServers, TheExitStepStopsEveryServerAndCountsThem) {
  vorn::test::LogCapture log(vorn::test::LogCapture::Form::LevelTargetMessage);
  kill_all_mcp_servers();
  EXPECT_TRUE(log.lines().empty());

  std::vector<int> pids;
  for (const char* id : {"a", "b", "c"}) {
    spawn(id);
    pids.push_back(*mcp_server_pid(id));
  }
  kill_all_mcp_servers();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO|app_lib::commands::mcp|app exit: stopped 3 MCP server(s)"});
  EXPECT_EQ(mcp_server_count(), 0u);
  for (int pid : pids) EXPECT_FALSE(vorn::test::process_alive(pid));
  kill_all_mcp_servers();
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(McpServers, TheProgramsExitCleanUpStopsThem) {
  auto app = vorn::build_headless_app({});
  vorn::test::LogCapture log(vorn::test::LogCapture::Form::LevelTargetMessage);
  spawn("a");
  spawn("b");
  const int a = *mcp_server_pid("a");
  vorn::run_exit_cleanup(app.handle);
  EXPECT_TRUE(log.has("INFO|app_lib::commands::mcp|app exit: stopped 2 MCP server(s)"));
  EXPECT_FALSE(vorn::test::process_alive(a));
  EXPECT_EQ(mcp_server_count(), 0u);
  // No server starts once the application is ending.
  auto late = mcp_spawn_server("c", "python3", {vorn::test::fake_path("fake_mcp_server.py")}, {});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().starts_with("Failed to spawn MCP server 'python3': ")) << late.error();
}

TEST_F(McpServers, ThroughTheCommandTable) {
  auto app = vorn::build_headless_app({});
  using vorn::testing::ipc_call;
  const json spawn_args = {{"id", "t"},
                           {"command", "python3"},
                           {"args", {vorn::test::fake_path("fake_mcp_server.py")}},
                           {"env", json::object()}};
  auto r = ipc_call(app.handle, "mcp_spawn_server", spawn_args.dump());
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  r = ipc_call(app.handle, "mcp_call_server",
               json{{"id", "t"}, {"message", request(1, "echo", "hi")}, {"timeoutMs", kAnswerMs}}.dump());
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(json::parse(r.json).get<std::string>(), R"({"jsonrpc": "2.0", "id": 1, "result": "hi"})");
  r = ipc_call(app.handle, "mcp_send_server_stdin", json{{"id", "t"}, {"message", "{}"}}.dump());
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  r = ipc_call(app.handle, "mcp_call_server", json{{"id", "u"}, {"message", "{}"}, {"timeoutMs", 10}}.dump());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error(), "MCP server 'u' not found");
  r = ipc_call(app.handle, "mcp_stop_server", json{{"id", "t"}}.dump());
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  EXPECT_EQ(mcp_server_count(), 0u);
}

}  // namespace
