// test-labels: integ
// The language server as the interface runs it: through the IPC harness,
// which runs the program's own start-up and, at the end of its input, the
// exit clean-up that stops every language server with its children.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ipc_harness.hpp"
#include "support/temp_files.hpp"
#include "support/patience.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class LspIpc : public vorn::test::IpcHarnessTest {
 protected:
  LspIpc() { read_limit_ = 30s; }

  json answer_of(int id) {
    auto lines = read_until(answer(id));
    return lines.empty() ? json() : json::parse(lines.back());
  }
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
  auto status = harness_.wait_for(vorn::test::kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
  // The server would also end once its input closes with the program; the
  // log shows the clean-up ended it first.
  std::string log = vorn::test::read_file_text(home_ / "l" / "com.vorn.app" / "logs" / "vorn-studio.log");
  EXPECT_NE(log.find("[app_lib::lsp][INFO]"), std::string::npos);
  EXPECT_NE(log.find("stop_all_lsp_for_exit: killing session '" + id + "'"), std::string::npos) << log;
}
