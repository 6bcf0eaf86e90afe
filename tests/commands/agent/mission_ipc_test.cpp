// test-labels: integ
// A mission as the interface runs one: through the IPC harness, which runs
// the program's own start-up, with the stand-in agents first on its PATH.
// The program's end takes a running mission's tree with it.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process/process.hpp"
#include "support/fake_agent.hpp"
#include "support/git_repo.hpp"
#include "support/studio_home.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kHarness = std::string(VORN_BINARY_DIR) + "/tools/vorn-ipc/vorn-ipc";

class MissionIpc : public vorn::test::TempHomeTest {
 protected:
  void start() {
    vorn::platform::SpawnOptions o;
    o.argv = {kHarness};
    o.cwd = home_.string();
    o.env = vorn::test::studio_env(home_, vorn::test::StudioStart::Headless);
    for (auto& kv : fake_.env()) o.env.push_back(kv);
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
  auto status = harness_.wait_for(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
}
