// test-labels: integ
// The language server as the interface runs it: through the IPC harness,
// which runs the program's own start-up and, at the end of its input, the
// exit clean-up that stops every language server with its children.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process/process.hpp"
#include "support/studio_home.hpp"
#include "support/temp_files.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kHarness = std::string(VORN_BINARY_DIR) + "/tools/vorn-ipc/vorn-ipc";

class LspIpc : public vorn::test::TempHomeTest {
 protected:
  void start() {
    vorn::platform::SpawnOptions o;
    o.argv = {kHarness};
    o.cwd = home_.string();
    o.env = vorn::test::studio_env(home_, vorn::test::StudioStart::Headless);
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

  // Output lines until one satisfies `stop` (that one included).
  std::vector<std::string> read_until(const std::function<bool(const json&)>& stop,
                                      std::chrono::milliseconds limit = 30s) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        lines.push_back(line);
        pending_line_ = line;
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

  json answer_of(int id) {
    auto lines = read_until([id](const json& v) { return v.contains("id") && v["id"] == id; });
    return lines.empty() ? json() : json::parse(lines.back());
  }

  vorn::platform::Child harness_;
  vorn::UniqueFd in_;
  vorn::UniqueFd out_;
  std::string pending_;
  std::string pending_line_;  // the line `stop` is looking at, as the harness wrote it
};

}  // namespace

TEST_F(LspIpc, AServerAnswersAndTheProgramsEndStopsIt) {
  fs::path project = home_ / "web-app";
  fs::copy(fs::path(VORN_SOURCE_DIR) / "tests/fixtures/lsp_project", project, fs::copy_options::recursive);
  start();
  send({{"id", 1}, {"cmd", "project_register"}, {"args", {{"path", project.string()}}}});
  ASSERT_TRUE(answer_of(1).contains("ok"));

  send({{"id", 2}, {"cmd", "lsp_start"}, {"args", {{"repoPath", project.string()}, {"language", "typescript"}}}});
  json started = answer_of(2);
  ASSERT_TRUE(started["ok"].is_string()) << started.dump();
  std::string id = started["ok"];
  ASSERT_NE(id, "unavailable");

  json init = {{"processId", nullptr}, {"rootUri", "file://" + project.string()}, {"capabilities", json::object()}};
  send({{"id", 3}, {"cmd", "lsp_request"}, {"args", {{"serverId", id}, {"method", "initialize"}, {"paramsJson", init.dump()}}}});
  json reply = answer_of(3);
  ASSERT_TRUE(reply["ok"].is_string()) << reply.dump();
  EXPECT_TRUE(json::parse(reply["ok"].get<std::string>())["capabilities"].contains("completionProvider"));
  send({{"id", 4}, {"cmd", "lsp_notify"}, {"args", {{"serverId", id}, {"method", "initialized"}, {"paramsJson", "{}"}}}});
  // The answer, and the server's own notification as an "lsp://message"
  // event, in whichever order they come.
  std::string answer4, version;
  read_until([&](const json& v) {
    if (v.contains("id") && v["id"] == 4) answer4 = v.dump();
    if (v.value("event", "") == "lsp://message" && v["payload"]["method"] == "$/typescriptVersion") {
      version = pending_line_;
    }
    return !answer4.empty() && !version.empty();
  });
  EXPECT_EQ(answer4, R"({"id":4,"ok":null})");
  EXPECT_TRUE(version.starts_with(R"({"event":"lsp://message","payload":{"method":"$/typescriptVersion","params":{)"))
      << version;

  // The end of the input: the exit clean-up stops the server and the
  // TypeScript servers it runs (the fixture fails on any process left).
  in_.reset();
  auto status = harness_.wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
  // The server would also end once its input closes with the program; the
  // log shows the clean-up ended it first.
  std::string log = vorn::test::read_file_text(home_ / "l" / "com.vorn.app" / "logs" / "vorn-studio.log");
  EXPECT_NE(log.find("[app_lib::lsp][INFO]"), std::string::npos);
  EXPECT_NE(log.find("stop_all_lsp_for_exit: killing session '" + id + "'"), std::string::npos) << log;
}
