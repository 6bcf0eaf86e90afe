// test-labels: integ
// The IPC harness as a program: JSON lines in, answers and events out.
#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/ipc/dispatch.hpp"
#include "platform/process/process.hpp"
#include "support/studio_home.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kHarness = std::string(VORN_BINARY_DIR) + "/tools/vorn-ipc/vorn-ipc";

class VornIpc : public vorn::test::TempHomeTest {
 protected:
  vorn::platform::RunOutput run(const std::string& input, std::vector<std::string> args = {}) {
    vorn::platform::SpawnOptions o;
    o.argv = {kHarness};
    for (auto& a : args) o.argv.push_back(a);
    o.env = {{"HOME", home_.string()},
             {"LOCALAPPDATA", (home_ / "local").string()},
             {"APPDATA", (home_ / "roaming").string()}};
    vorn::platform::RunOptions r;
    r.stdin_bytes = input;
    r.timeout = std::chrono::seconds(30);
    auto out = vorn::platform::run_and_collect(o, r);
    EXPECT_TRUE(out) << (out ? "" : out.error());
    EXPECT_FALSE(out->timed_out);
    return *out;
  }

  // Output lines by id (answers only).
  static std::map<std::string, json> answers(const std::string& out) {
    std::map<std::string, json> by_id;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      auto v = json::parse(line);
      if (v.contains("id")) by_id[v["id"].dump()] = v;
    }
    return by_id;
  }
};

}  // namespace

TEST_F(VornIpc, AnswersEveryCallAndExitsAtEndOfInput) {
  std::string input =
      R"({"id":1,"cmd":"get_startup_recovery_state"})"
      "\n"
      R"({"id":2,"cmd":"git_log","args":{"repoPath":"/x","limit":2.0}})"
      "\n"
      R"({"id":3,"cmd":"git_Log","args":{}})"
      "\n"
      R"({"id":4,"cmd":"read_file","bytes":"QUJD"})"
      "\n"
      R"({"id":5,"cmd":"project_list","bytes":"QUJD"})"
      "\n"
      R"({"id":6,"cmd":"terminal_resize","args":{"id":"t","cols":70000,"rows":3}})"
      "\n"
      R"({"id":7,"cmd":"project_register","args":{}})"
      "\n"
      "not json\n"
      "\n"
      R"({"id":"x","cmd":5})"
      "\n"
      R"({"id":8,"cmd":"get_abandoned_drain_thread_count"})"
      "\n";
  auto out = run(input);
  EXPECT_TRUE(out.status.success()) << out.status.describe() << out.stderr_bytes;
  // Without --concurrent the answers come in input order.
  std::vector<std::string> order;
  {
    std::istringstream lines(out.stdout_bytes);
    std::string line;
    while (std::getline(lines, line)) order.push_back(json::parse(line)["id"].dump());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "null", "\"x\"", "8"}));
  auto a = answers(out.stdout_bytes);
  // Keys keep the order the command wrote them in.
  EXPECT_NE(out.stdout_bytes.find("{\"id\":1,\"ok\":{\"state\":\"clean\",\"consecutive\":0}}\n"), std::string::npos)
      << out.stdout_bytes;
  EXPECT_EQ(a["2"]["err"], "invalid args `limit` for command `git_log`: invalid type: floating point `2.0`, expected u32");
  EXPECT_EQ(a["3"]["err"], "Command git_Log not found");
  EXPECT_EQ(a["4"]["err"],
            "invalid args `path` for command `read_file`: command read_file expected a value for key path but the IPC "
            "call used a bytes payload");
  // No value arguments: the bytes are not looked at.
  EXPECT_TRUE(!a["5"].contains("err") || a["5"]["err"].get<std::string>().rfind("invalid args", 0) != 0) << a["5"];
  EXPECT_EQ(a["6"]["err"],
            "invalid args `cols` for command `terminal_resize`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(a["7"]["err"],
            "invalid args `path` for command `project_register`: command project_register missing required key path");
  EXPECT_EQ(a["null"]["err"], "invalid request: not a JSON object");
  EXPECT_EQ(a["\"x\""]["err"], "invalid request: \"cmd\" must be a string");
  EXPECT_EQ(a["8"]["ok"], 0);
}

TEST_F(VornIpc, EveryNameIsKnownAndManyAsyncCallsAreAllAnswered) {
  // Raw-bytes payloads for the commands with a value argument: they are
  // refused before any body runs.
  std::string input;
  int id = 0;
  for (const auto& c : vorn::ipc::command_table()) {
    bool has_value = false;
    for (const auto& p : c.params) has_value |= p.what == vorn::ipc::ParamInfo::What::Value;
    if (!has_value) continue;
    input += json{{"id", ++id}, {"cmd", c.name}, {"bytes", "AQI="}}.dump() + "\n";
  }
  EXPECT_GT(id, 100);
  for (int i = 0; i < 50; ++i) {
    input += json{{"id", ++id}, {"cmd", "project_create"}, {"bytes", ""}}.dump() + "\n";
  }
  auto out = run(input, {"--concurrent"});
  EXPECT_TRUE(out.status.success());
  auto a = answers(out.stdout_bytes);
  EXPECT_EQ(a.size(), static_cast<std::size_t>(id));
  for (const auto& [k, v] : a) {
    ASSERT_TRUE(v.contains("err")) << v.dump();
    EXPECT_EQ(v["err"].get<std::string>().find("not found"), std::string::npos) << v.dump();
  }
}

TEST_F(VornIpc, ListsTheCommandsWithoutABody) {
  auto out = run("", {"--list-unimplemented"});
  EXPECT_TRUE(out.status.success());
  std::istringstream in(out.stdout_bytes);
  std::string name;
  std::set<std::string> names;
  while (std::getline(in, name)) {
    EXPECT_NE(vorn::ipc::find_command(name), nullptr) << name;
    EXPECT_FALSE(vorn::ipc::find_command(name)->implemented) << name;
    names.insert(name);
  }
  EXPECT_LE(names.size(), 157u);
  EXPECT_EQ(names.size(), vorn::ipc::unimplemented_commands().size());
  EXPECT_EQ(names.count("get_startup_recovery_state"), 0u);

  auto bad = run("", {"--bogus"});
  EXPECT_EQ(bad.status.exit_code(), 2);
}
