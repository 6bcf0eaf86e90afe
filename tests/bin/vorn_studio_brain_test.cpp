// test-labels: integ netns
// The real brain engine under the program: the set-up hook starts it on
// 37990, the interface gets its port and token, it answers a search with
// that token, and the exit clean-up ends it. Each test runs in a network
// namespace of its own (so 37990 is free, whatever else runs), which needs
// root, as the other netns tests do.
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/private_temp_dir.hpp"
#include "platform/process/proc_info.hpp"
#include "platform/process/process.hpp"
#include "support/fake_agent.hpp"
#include "support/git_repo.hpp"
#include "support/studio_home.hpp"
#include "support/temp_files.hpp"
#include "support/patience.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using vorn::test::read_file_text;
using namespace std::chrono_literals;

namespace {

const std::string kStudio = std::string(VORN_BINARY_DIR) + "/vorn-studio";
const std::string kHarness = std::string(VORN_BINARY_DIR) + "/tools/vorn-ipc/vorn-ipc";
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The status of GET /_api/search?q=ping&top=1, with the token when given;
// -1 when nothing answered.
int search_status(int port, const std::string& token) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  client.set_read_timeout(10);
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  auto res = client.Get("/_api/search?q=ping&top=1", headers);
  return res ? res->status : -1;
}

// Retries until the engine answers at all (it starts on a thread of its own).
int search_status_when_up(int port, const std::string& token) {
  int s = -1;
  vorn::test::eventually([&] { return (s = search_status(port, token)) != -1; });
  return s;
}

std::string environ_value(int pid, const std::string& name) {
  const std::string env = read_file_text("/proc/" + std::to_string(pid) + "/environ");
  std::size_t start = 0;
  while (start < env.size()) {
    std::size_t end = env.find('\0', start);
    if (end == std::string::npos) end = env.size();
    const std::string entry = env.substr(start, end - start);
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
    start = end + 1;
  }
  return {};
}

class BrainUnderTheProgram : public vorn::test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "a network namespace needs root";
    vorn::platform::SpawnOptions up;
    up.argv = {"ip", "link", "set", "lo", "up"};
    auto r = vorn::platform::run_and_collect(up);
    ASSERT_TRUE(r && r->status.success());
  }

  void start(const std::string& program, const vorn::test::EnvOverlay& more = {}) {
    vorn::platform::SpawnOptions o;
    o.argv = {program};
    o.cwd = home_.string();
    o.env = vorn::test::studio_env(home_, vorn::test::StudioStart::Headless);
    for (const auto& kv : more) o.env.push_back(kv);
    o.stdin_mode = vorn::platform::StdinMode::Pipe;
    o.stderr_mode = vorn::platform::OutputMode::Null;
    auto child = vorn::platform::Child::spawn(o);
    ASSERT_TRUE(child) << child.error();
    program_ = std::move(*child);
    in_ = program_.take_stdin();
    out_ = program_.take_stdout();
  }

  void finish() {
    in_.reset();
    auto status = program_.wait_for(vorn::test::kPatience);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->describe();
  }

  // The engine among our descendants: its pid, once it serves.
  int engine_pid() {
    int found = 0;
    vorn::test::eventually([&] { return (found = serving_descendant()) != 0; });
    return found;
  }
  // The engine among our descendants now, or 0.
  static int serving_descendant() {
    for (int pid : vorn::test::live_descendants()) {
      auto info = vorn::platform::read_process_info(static_cast<std::uint32_t>(pid));
      if (!info) continue;
      for (const auto& a : info->cmdline)
        if (a == "serve") return pid;
    }
    return 0;
  }

  void send(const json& request) {
    std::string line = request.dump() + "\n";
    ASSERT_EQ(::write(in_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  json answer(int id) {
    return read_until([id](const json& v) { return v.contains("id") && v["id"] == id; });
  }

  // Output lines until one satisfies `stop`, which is answered; every line
  // read goes to `seen_`.
  json read_until(const std::function<bool(const json&)>& stop,
                  std::chrono::milliseconds patience = vorn::test::kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        json v = json::parse(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
        seen_.push_back(v);
        if (stop(v)) return v;
        continue;
      }
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    ADD_FAILURE() << "no awaited line; seen " << seen_.size() << " lines";
    return json();
  }

  std::string log_text() { return read_file_text(home_ / "l" / "com.vorn.app" / "logs" / "vorn-studio.log"); }
  static std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  std::string home_brain() const { return (home_ / ".vornbrain" / "brain").string(); }

  json call(const std::string& cmd, const json& args) {
    const int id = ++next_id_;
    send({{"id", id}, {"cmd", cmd}, {"args", args}});
    return answer(id);
  }

  // The engine's pid once it serves `brain` and answers a search.
  int engine_serving(const std::string& brain) {
    int serving = 0;
    vorn::test::eventually([&] {
      const int pid = serving_descendant();
      if (pid == 0 || environ_value(pid, "VORNBRAIN_BRAIN_PATH") != brain) return false;
      json c = call("get_brain_connection", json::object());
      if (search_status(c["ok"]["port"], c["ok"]["token"]) != 200) return false;
      serving = pid;
      return true;
    });
    return serving;
  }

  // A note captured through the interface's command.
  void capture(const std::string& title, const std::string& text) {
    json r = call("brain_capture", {{"payload", {{"kind", "note"}, {"title", title}, {"text", text}, {"tags", json::array({"t"})}}}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
  }

  // Every search command finds the note titled `title` whose text holds `word`.
  void expect_found_by_every_search(const std::string& word, const std::string& title, const std::string& when) {
    json plain = call("brain_fetch_search", {{"q", word}, {"top", 5}});
    ASSERT_TRUE(plain.contains("ok")) << when << ": " << plain.dump();
    EXPECT_NE(plain["ok"].get<std::string>().find(title), std::string::npos) << when << ": " << plain.dump();
    for (const char* scope : {"current", "all"}) {
      json scoped = call("brain_fetch_search_scoped", {{"query", word}, {"scope", scope}, {"limit", 5}});
      ASSERT_TRUE(scoped.contains("ok")) << when << " " << scope << ": " << scoped.dump();
      EXPECT_FALSE(scoped["ok"].contains("error")) << when << " " << scope << ": " << scoped.dump();
      EXPECT_NE(scoped["ok"]["hits"].dump().find(title), std::string::npos) << when << " " << scope << ": "
                                                                           << scoped.dump();
    }
  }

  int next_id_ = 1000;

  vorn::platform::Child program_;
  vorn::UniqueFd in_, out_;
  std::string pending_;
  std::vector<json> seen_;
};

}  // namespace

TEST_F(BrainUnderTheProgram, StudioStartsTheEngineOn37990AndItsExitEndsIt) {
  start(kStudio);
  const int pid = engine_pid();
  ASSERT_NE(pid, 0) << log_text();
  auto info = vorn::platform::read_process_info(static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(info);
  // node <dev script> serve --port 37990: the token is not on the command line.
  ASSERT_EQ(info->cmdline.size(), 5u);
  EXPECT_EQ(fs::path(info->cmdline[1]).filename(), "vornbrain.js");
  EXPECT_EQ(std::vector<std::string>(info->cmdline.begin() + 2, info->cmdline.end()),
            (std::vector<std::string>{"serve", "--port", "37990"}));
  const std::string token = environ_value(pid, "VORNBRAIN_SERVE_TOKEN");
  EXPECT_TRUE(std::regex_match(token, kUuidV4)) << token;
  // No project and nothing configured: the home brain, as get_brain_info says.
  EXPECT_EQ(environ_value(pid, "VORNBRAIN_BRAIN_PATH"), home_brain());
  EXPECT_EQ(environ_value(pid, "VORNBRAIN_TELEMETRY"), "1");
  // The set-up initialised the brain the engine serves.
  EXPECT_TRUE(fs::exists(fs::path(home_brain()) / ".vornbrain-config.json"));

  EXPECT_EQ(search_status_when_up(37990, token), 200);
  EXPECT_EQ(search_status(37990, ""), 401);
  EXPECT_EQ(search_status(37990, "not-the-token"), 401);
  // The set-up's own probe has found it ready too.
  vorn::test::eventually([&] { return log_text().find("Brain sidecar ready at :37990") != std::string::npos; });

  finish();
  EXPECT_FALSE(vorn::test::process_alive(pid));
  const std::string log = log_text();
  EXPECT_EQ(occurrences(log, "VornBrain daemon started (pid=" + std::to_string(pid) + ", port=37990)"), 1u) << log;
  EXPECT_EQ(occurrences(log, "Brain sidecar ready at :37990"), 1u) << log;
  EXPECT_EQ(occurrences(log, "VornBrain daemon stopped (pid="), 1u) << log;
  EXPECT_EQ(log.find(token), std::string::npos);  // the token is never logged
  // The ready engine was recorded for the next start.
  EXPECT_EQ(read_file_text(home_ / "l" / "com.vorn.app" / "vornbrain-sidecars" / (vorn::sha1_hex(home_brain()) + ".json")),
            "{\"pid\":" + std::to_string(pid) + ",\"port\":37990}");
}

TEST_F(BrainUnderTheProgram, TheInterfaceGetsThePortAndTokenOfTheRunningEngine) {
  start(kHarness);
  send({{"id", 1}, {"cmd", "get_brain_connection"}, {"args", json::object()}});
  json c = answer(1);
  ASSERT_TRUE(c.contains("ok")) << c.dump();
  EXPECT_EQ(c["ok"]["port"], 37990);
  const std::string token = c["ok"]["token"];
  EXPECT_TRUE(std::regex_match(token, kUuidV4)) << token;
  EXPECT_TRUE(c["ok"]["binMissingReason"].is_null());
  EXPECT_EQ(search_status_when_up(37990, token), 200);
  send({{"id", 2}, {"cmd", "get_brain_info"}, {"args", json::object()}});
  EXPECT_EQ(answer(2)["ok"]["path"], (home_ / ".vornbrain" / "brain").string());
  // Once the engine answered, the run's initialisation left no failure behind.
  send({{"id", 3}, {"cmd", "get_brain_connection"}, {"args", json::object()}});
  EXPECT_TRUE(answer(3)["ok"]["initFailedReason"].is_null());
  finish();
  EXPECT_EQ(occurrences(log_text(), "VornBrain daemon stopped (pid="), 1u);
}

TEST_F(BrainUnderTheProgram, AHeld37990MovesTheEngineToAPortTheSystemChooses) {
  httplib::Server holder;
  ASSERT_TRUE(holder.bind_to_port("127.0.0.1", 37990));
  start(kHarness);
  int port = 37990;
  std::string token;
  int id = 0;
  vorn::test::eventually([&] {
    send({{"id", ++id}, {"cmd", "get_brain_connection"}, {"args", json::object()}});
    json c = answer(id);
    port = c["ok"]["port"];
    token = c["ok"]["token"];
    return port != 37990;
  });
  EXPECT_NE(port, 37990);
  EXPECT_EQ(search_status_when_up(port, token), 200);
  finish();
}

TEST_F(BrainUnderTheProgram, AClaudeMissionSearchesTheRunningEngineThroughItsMcpFile) {
  vorn::test::FakeAgentPath fake;
  const fs::path repo = home_ / "repo";
  vorn::test::init_repo(repo);
  const fs::path server_log = home_ / "search-server.log";
  vorn::test::EnvOverlay env = fake.env();
  env.emplace_back("VORNBRAIN_LOG_LEVEL", "debug");  // the search server says where it searched
  start(kHarness, env);
  send({{"id", 1}, {"cmd", "set_project"}, {"args", {{"path", repo.string()}}}});
  ASSERT_TRUE(answer(1).contains("ok"));
  // The project's brain (initialised by the registration, in the background)
  // gets one note.
  const fs::path brain = repo / ".vornbrain" / "brain";
  ASSERT_TRUE(vorn::test::eventually([&] { return fs::exists(brain / ".vornbrain-config.json"); }));
  vorn::platform::SpawnOptions store;
  store.argv = {"node", std::string(VORN_BINARY_DIR) + "/brain-dev/engine/dist/bin/vornbrain.js", "store"};
  store.env = {{"VORNBRAIN_BRAIN_PATH", brain.string()}};
  vorn::platform::RunOptions article;
  article.stdin_bytes =
      "<article id=\"zebra-crossing\" data-cortesa-type=\"learning\">\n  <h2>Zebra crossing rules</h2>\n"
      "  <p data-cortesa-fact>Pedestrians have the right of way on a zebra crossing.</p>\n</article>\n";
  article.timeout = 30s;
  auto stored = vorn::platform::run_and_collect(store, article);
  ASSERT_TRUE(stored && stored->status.success()) << (stored ? stored->stderr_bytes : stored.error());

  send({{"id", 2}, {"cmd", "get_brain_connection"}, {"args", json::object()}});
  const std::string token = answer(2)["ok"]["token"];
  ASSERT_EQ(search_status_when_up(37990, token), 200);

  vorn::test::FakeAgentScript script;
  script.mcp_call("brain", "brain_search", {{"query", "zebra"}}, server_log)
      .out(R"({"type":"result","subtype":"success","is_error":false,"result":"Found it.","session_id":"s","total_cost_usd":0,"usage":{"input_tokens":1,"output_tokens":1}})");
  json req = {{"id", "m-brain"}, {"worktreePath", repo.string()}, {"tool", "claude"},
              {"model", "fake:" + script.scenario_text()}, {"task", "Find the zebra note"}, {"system", "S"}};
  send({{"id", 3}, {"cmd", "agent_run"}, {"args", {{"req", req}}}});
  json done = read_until([](const json& v) { return v.value("event", "") == "agent://done/m-brain"; });
  EXPECT_EQ(done["payload"]["exit_code"], 0) << done.dump();

  // The tool was told about the file, only this server, and the tool name.
  auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 1u);
  const auto& args = runs[0].args;
  auto at = std::find(args.begin(), args.end(), "--mcp-config");
  ASSERT_NE(at, args.end());
  const fs::path mcp_file = *(at + 1);
  EXPECT_NE(std::find(args.begin(), args.end(), "--strict-mcp-config"), args.end());
  auto allowed = std::find(args.begin(), args.end(), "--allowedTools");
  ASSERT_NE(allowed, args.end());
  EXPECT_NE((allowed + 1)->find("mcp__brain__brain_search"), std::string::npos);
  EXPECT_EQ(mcp_file.parent_path(), vorn::private_temp_dir_path());
  EXPECT_EQ(mcp_file.filename().string().rfind("vorn-brain-mcp-m-brain-", 0), 0u);
  EXPECT_FALSE(fs::exists(mcp_file));  // removed with the mission

  // The search reached the running engine and found the note.
  bool found = false;
  for (const auto& v : seen_) {
    if (v.value("event", "") != "agent://step/m-brain") continue;
    found |= v["payload"].dump().find("Zebra crossing rules") != std::string::npos;
  }
  EXPECT_TRUE(found);
  EXPECT_NE(read_file_text(server_log).find("warm search on port 37990"), std::string::npos)
      << read_file_text(server_log);
  finish();
}

TEST_F(BrainUnderTheProgram, ACapturedNoteIsFoundByEverySearchWhereverTheActiveBrainIs) {
  const fs::path repo = home_ / "repo";
  vorn::test::init_repo(repo);
  const fs::path chosen = home_ / "chosen";
  start(kHarness);

  // A new user: no project, nothing configured.
  json info = call("get_brain_info", json::object());
  EXPECT_EQ(info["ok"]["path"], home_brain());
  EXPECT_EQ(info["ok"]["source"], "home_fallback");
  ASSERT_NE(engine_serving(home_brain()), 0) << log_text();
  capture("Zebra crossing rules", "Pedestrians have the right of way on a zebra crossing.");
  expect_found_by_every_search("zebra", "Zebra crossing rules", "no project");

  // A project opened: the engine moves to its brain, where the next capture lands.
  ASSERT_TRUE(call("set_project", {{"path", repo.string()}}).contains("ok"));
  // The new project is indexed in the background; its end may reload the engine.
  json indexed = read_until(
      [](const json& v) {
        if (v.value("event", "") != "brain://indexing") return false;
        const std::string status = v["payload"].value("status", "");
        return status == "done" || status == "failed";
      },
      300s);
  EXPECT_EQ(indexed["payload"].value("status", ""), "done") << indexed.dump();
  const std::string project_brain = (repo / ".vornbrain" / "brain").string();
  EXPECT_EQ(call("get_brain_info", json::object())["ok"]["path"], project_brain);
  ASSERT_NE(engine_serving(project_brain), 0) << log_text();
  capture("Heron nesting season", "Herons nest in colonies from February on.");
  expect_found_by_every_search("heron", "Heron nesting season", "with a project");

  // A brain chosen in the configuration: it is read back, served and searched.
  json set = call("set_brain_config", {{"mode", "custom"}, {"path", chosen.string()}});
  ASSERT_TRUE(set.contains("ok")) << set.dump();
  EXPECT_EQ(set["ok"]["path"], chosen.string());
  EXPECT_EQ(set["ok"]["source"], "ui_config");
  EXPECT_EQ(call("get_brain_config", json::object())["ok"], json({{"mode", "custom"}, {"path", chosen.string()}}));
  ASSERT_NE(engine_serving(chosen.string()), 0) << log_text();
  capture("Kestrel hovering", "A kestrel hovers before it stoops on a vole.");
  expect_found_by_every_search("kestrel", "Kestrel hovering", "after set_brain_config");
  finish();

  // The next run starts the engine on the same brain, where the note is found at once.
  seen_.clear();
  pending_.clear();
  start(kHarness);
  ASSERT_NE(engine_serving(chosen.string()), 0) << log_text();
  expect_found_by_every_search("kestrel", "Kestrel hovering", "the next run");
  finish();
}
