// test-labels: integ
// Chats as the interface runs them: through the IPC harness, which runs the
// program's own start-up, with the stand-in agents first on its PATH.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_agent.hpp"
#include "support/ipc_harness.hpp"
#include "support/patience.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class ChatIpc : public vorn::test::IpcHarnessTest {
 protected:
  void start() {
    auto env = fake_.env();
    env.emplace_back("ANTHROPIC_API_KEY", std::nullopt);
    IpcHarnessTest::start(env);
  }

  vorn::test::FakeAgentPath fake_;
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
  auto status = harness_.wait_for(vorn::test::kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
  auto runs = fake_.runs();
  ASSERT_EQ(runs.size(), 3u);  // the claude chat, the claude probe, the codex chat
  EXPECT_EQ(runs[0].args[runs[0].args.size() - 1], "plan");
}
