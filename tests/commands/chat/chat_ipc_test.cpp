// test-labels: integ
// Chats as the interface runs them: through the IPC harness, which runs the
// program's own start-up, with the stand-in agents first on its PATH.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process/process.hpp"
#include "support/fake_agent.hpp"
#include "support/studio_home.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kHarness = std::string(VORN_BINARY_DIR) + "/tools/vorn-ipc/vorn-ipc";

class ChatIpc : public vorn::test::TempHomeTest {
 protected:
  void start() {
    vorn::platform::SpawnOptions o;
    o.argv = {kHarness};
    o.cwd = home_.string();
    o.env = vorn::test::studio_env(home_, vorn::test::StudioStart::Headless);
    for (auto& kv : fake_.env()) o.env.push_back(kv);
    o.env.emplace_back("ANTHROPIC_API_KEY", std::nullopt);
    o.stdin_mode = vorn::platform::StdinMode::Pipe;
    o.stderr_mode = vorn::platform::OutputMode::Null;
    auto child = vorn::platform::Child::spawn(o);
    ASSERT_TRUE(child) << child.error();
    harness_ = std::move(*child);
    in_ = harness_.take_stdin();
    out_ = harness_.take_stdout();
  }

  void send(const json& request) {
    std::string line = request.dump() + "\n";
    ASSERT_EQ(::write(in_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // Output lines until one satisfies `stop` (that one included); fails the
  // test after `limit`.
  std::vector<std::string> read_until(const std::function<bool(const json&)>& stop,
                                      std::chrono::milliseconds limit = 20s) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        lines.push_back(line);
        if (stop(json::parse(line))) return lines;
        continue;
      }
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    ADD_FAILURE() << "no awaited line; seen: " << ::testing::PrintToString(lines);
    return lines;
  }

  static std::function<bool(const json&)> answer(int id) {
    return [id](const json& v) { return v.contains("id") && v["id"] == id; };
  }
  static std::function<bool(const json&)> event(const std::string& name) {
    return [name](const json& v) { return v.contains("event") && v["event"] == name; };
  }

  vorn::test::FakeAgentPath fake_;
  vorn::platform::Child harness_;
  vorn::UniqueFd in_;
  vorn::UniqueFd out_;
  std::string pending_;
};

}  // namespace

TEST_F(ChatIpc, ChatsStreamRefuseAndCancelThroughTheCommandTable) {
  start();
  // A claude chat: the call answers null first, then the events follow.
  json req = {{"id", "c1"},
              {"model", "fake:ok"},
              {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})},
              {"mode", "plan"}};
  send({{"id", 1}, {"cmd", "claude_chat_stream"}, {"args", {{"req", req}}}});
  auto lines = read_until(event("model://done/c1"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), R"({"id":1,"ok":null})");
  EXPECT_EQ(lines.back(), R"({"event":"model://done/c1","payload":{"inputTokens":0,"outputTokens":0}})");
  std::vector<std::string> middle(lines.begin() + 1, lines.end() - 1);
  EXPECT_EQ(middle, (std::vector<std::string>{
                        R"({"event":"model://chunk/c1","payload":"Looking at the files."})",
                        R"({"event":"model://action/c1","payload":{"tool":"Bash","file":null}})",
                        R"({"event":"model://chunk/c1","payload":"\n\n"})",
                        R"({"event":"model://chunk/c1","payload":"Done."})",
                    }));

  // Refusals: an unknown tool (event and rejection), a record that does not
  // decode (rejection only), a Messages API chat without a key.
  send({{"id", 2},
        {"cmd", "agent_cli_chat_stream"},
        {"args", {{"req", {{"tool", "Claude"}, {"id", "u"}, {"messages", json::array()}}}}}});
  lines = read_until(answer(2));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"event":"model://error/u","payload":"agent_cli_chat_stream: unknown tool 'Claude'"})");
  EXPECT_EQ(lines[1], R"({"id":2,"err":"agent_cli_chat_stream: unknown tool 'Claude'"})");
  json model_req = {{"id", "m"}, {"provider", "anthropic"}, {"model", "x"}, {"messages", json::array()},
                    {"maxTokens", 4294967296ULL}};
  send({{"id", 3}, {"cmd", "model_chat_stream"}, {"args", {{"req", model_req}}}});
  lines = read_until(answer(3));
  EXPECT_EQ(lines, std::vector<std::string>{
                       R"({"id":3,"err":"invalid args `req` for command `model_chat_stream`: invalid value: integer `4294967296`, expected u32"})"});
  model_req.erase("maxTokens");
  send({{"id", 4}, {"cmd", "model_chat_stream"}, {"args", {{"req", model_req}}}});
  lines = read_until(answer(4));
  EXPECT_EQ(lines, std::vector<std::string>{R"({"id":4,"err":"no_api_key"})"});
  send({{"id", 5}, {"cmd", "agent_cli_available"}, {"args", {{"tool", "Claude"}}}});
  EXPECT_EQ(read_until(answer(5)).back(), R"({"id":5,"ok":false})");
  send({{"id", 6}, {"cmd", "claude_available"}});
  EXPECT_EQ(read_until(answer(6)).back(), R"({"id":6,"ok":true})");

  // A codex chat that would run for ten minutes, ended by its cancel.
  const std::string script =
      vorn::test::FakeAgentScript()
          .out(R"({"type":"assistant","message":{"content":[{"type":"text","text":"working"}]}})")
          .sleep(600s)
          .scenario_text();
  json codex = {{"tool", "codex"}, {"id", "x"}, {"model", "fake:" + script}, {"messages", json::array()}};
  send({{"id", 7}, {"cmd", "agent_cli_chat_stream"}, {"args", {{"req", codex}}}});
  read_until(event("model://chunk/x"));
  send({{"id", 9}, {"cmd", "agent_run_live_ids"}});
  EXPECT_EQ(read_until(answer(9)).back(), R"({"id":9,"ok":["chat-codex-x"]})");
  send({{"id", 8}, {"cmd", "codex_chat_stream_cancel"}, {"args", {{"id", "x"}}}});
  lines = read_until(event("model://error/x"));
  EXPECT_EQ(lines.back(), R"x({"event":"model://error/x","payload":"codex exited with status signal: 9 (SIGKILL)"})x");

  in_.reset();
  auto status = harness_.wait_for(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
  auto runs = fake_.runs();
  ASSERT_EQ(runs.size(), 3u);  // the claude chat, the claude probe, the codex chat
  EXPECT_EQ(runs[0].args[runs[0].args.size() - 1], "plan");
}
