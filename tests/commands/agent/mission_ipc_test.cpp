// test-labels: integ
// A mission as the interface runs one: through the IPC harness, which runs
// the program's own start-up, with the stand-in agents first on its PATH.
// The program's end takes a running mission's tree with it.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_agent.hpp"
#include "support/git_repo.hpp"
#include "support/ipc_harness.hpp"
#include "support/patience.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class MissionIpc : public vorn::test::IpcHarnessTest {
 protected:
  void start() { IpcHarnessTest::start(fake_.env()); }

  vorn::test::FakeAgentPath fake_;
};

}  // namespace

TEST_F(MissionIpc, AMissionStreamsToItsEndAndTheProgramsEndKillsARunningOne) {
  auto repo = home_ / "repo";
  vorn::test::init_repo(repo);
  start();
  send({{"id", 1}, {"cmd", "project_register"}, {"args", {{"path", repo.string()}}}});
  auto reg = read_until(answer(1));
  ASSERT_TRUE(json::parse(reg.back()).contains("ok")) << reg.back();

  json req = {{"id", "m-1"}, {"worktreePath", repo.string()}, {"tool", "claude"}, {"model", "fake:ok"},
              {"task", "T"}, {"system", "S"}};
  send({{"id", 2}, {"cmd", "agent_run"}, {"args", {{"req", req}}}});
  auto lines = read_until(event("agent://done/m-1"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), R"({"id":2,"ok":null})");
  int steps = 0;
  for (auto& l : lines) steps += json::parse(l).value("event", "") == "agent://step/m-1";
  EXPECT_EQ(steps, 5);
  // The done payload keeps its documented key order on the way out.
  EXPECT_EQ(lines.back().substr(0, lines.back().find("\"duration_ms\"")),
            R"({"event":"agent://done/m-1","payload":{"result":"Done.","exit_code":0,)");
  auto runs = fake_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].stdin_text, "[System]\nS\n\n[User]\nT");

  // A mission still running when the input ends: the exit clean-up ends its
  // tree (the fixture fails on any process left), and no done event follows
  // the program's end.
  req["id"] = "m-2";
  req["model"] = "fake:grandchild:600";
  send({{"id", 3}, {"cmd", "agent_run"}, {"args", {{"req", req}}}});
  read_until(event("agent://step/m-2"));
  send({{"id", 4}, {"cmd", "agent_run_live_ids"}});
  auto live = read_until(answer(4));
  EXPECT_EQ(json::parse(live.back())["ok"], json::array({"m-2"}));
  in_.reset();
  auto status = harness_.wait_for(vorn::test::kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
}
