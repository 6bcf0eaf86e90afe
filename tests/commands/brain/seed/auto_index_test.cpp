// test-labels: integ
// Automatic indexing of a registered project, through project_register with
// the brain services as the set-up hook registers them and the real engine.
#include "commands/brain/seed/auto_index.hpp"

#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "commands/brain/activity_state.hpp"
#include "commands/brain/sidecar/activity.hpp"
#include <nlohmann/json.hpp>

#include "base/paths/path_keys.hpp"
#include "commands/brain/config/app_env.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "commands/brain/config/project_registry_register.hpp"
#include "commands/brain/sidecar/process.hpp"
#include "commands/brain/sidecar/services.hpp"
#include "ipc/app.hpp"
#include "support/git_repo.hpp"
#include "support/log_capture.hpp"
#include "support/temp_files.hpp"
#include "support/thread_count.hpp"
#include "support/patience.hpp"

namespace fs = std::filesystem;
namespace seed = vorn::commands::brain::seed;
namespace cfg = vorn::commands::brain::config;
using vorn::test::LogCapture;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;
using namespace std::chrono_literals;

namespace {

class AutoIndex : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    vorn::test::isolate_git_config();
    env_["HOME"] = (tmp_.path / "home").string();
    previous_reader_ = cfg::set_app_env_reader_for_test([this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
    vorn::HeadlessOptions o;
    vorn::AppPaths paths;
    paths.config = tmp_.path / "config";
    paths.local_data = tmp_.path / "local";
    paths.log = tmp_.path / "logs";
    o.paths = paths;
    app_ = vorn::build_headless_app(std::move(o));
    vorn::commands::brain::sidecar::register_brain_services(app_.handle);
    // A repository with two tracked files.
    repo_ = tmp_.path / "Proj";
    vorn::test::init_repo(repo_);
    vorn::test::commit_file(repo_, "src/app.ts", "export const answer = 42;\n", "first");
    vorn::test::commit_file(repo_, "README.md", "# Proj\n", "readme");
    brain_ = repo_ / ".vornbrain" / "brain";
  }
  void TearDown() override {
    // A run still going ends before the folders go.
    vorn::test::eventually([this] { return !running(); });
    if (auto state = app_.handle.try_state<vorn::BrainState>()) {
      if (auto l = state->inner.lock()) vorn::commands::brain::sidecar::stop_brain_daemon(**l);
    }
    cfg::set_app_env_reader_for_test(std::move(previous_reader_));
    NoLeftoverProcesses::TearDown();
  }

  std::shared_ptr<vorn::commands::brain::BrainActivity> activity() {
    return vorn::commands::brain::brain_activity(app_.handle);
  }
  bool running() { return activity()->auto_index_running.load(); }

  void register_project(const fs::path& root) {
    auto r = cfg::project_register(app_.handle, root.string());
    ASSERT_TRUE(r) << r.error();
    // The registration's brain steps (init, open, the start of the indexing)
    // run on a brain thread after its answer.
    ASSERT_TRUE(vorn::commands::brain::sidecar::wait_for_brain_work(std::chrono::seconds(120)));
  }

  // The "brain://indexing" payloads once the run has ended.
  std::vector<std::string> indexing_after_run() {
    EXPECT_TRUE(vorn::test::eventually([&] { return !running(); }));
    std::vector<std::string> out;
    for (const auto& e : app_.events->named(seed::INDEXING_EVENT)) out.push_back(e.payload_json);
    return out;
  }

  nlohmann::json marker(const fs::path& brain) {
    return nlohmann::json::parse(read_file_text(brain / "_cache" / seed::AUTO_INDEXED_FILE));
  }

  TempDir tmp_;
  std::map<std::string, std::string> env_;
  vorn::EnvReader previous_reader_;
  vorn::HeadlessApp app_;
  fs::path repo_, brain_;
};

}  // namespace

TEST_F(AutoIndex, AnEmptyBrainIsIndexedAndTheProjectRecordedUnderItsComparisonKey) {
  // Another project's entry, and this one's in another spelling.
  write_file_text(brain_ / "_cache" / seed::AUTO_INDEXED_FILE,
                  R"({"/elsewhere/other":"2025-01-01T00:00:00Z",")" + repo_.string() + R"(/":"2025-01-01T00:00:00Z"})");
  register_project(repo_);
  const auto events = indexing_after_run();
  const std::uint64_t notes = cfg::count_brain_notes(brain_.string());
  EXPECT_GE(notes, 2u);  // one code note per tracked file at least
  EXPECT_EQ(events, (std::vector<std::string>{R"({"status":"started"})",
                                              R"({"status":"done","notes":)" + std::to_string(notes) + "}"}));
  const auto m = marker(brain_);
  EXPECT_EQ(m.size(), 2u) << m.dump();
  EXPECT_TRUE(m.contains(vorn::paths::path_compare_key(repo_.string()))) << m.dump();
  EXPECT_TRUE(m.contains("/elsewhere/other"));
  EXPECT_EQ(read_file_text(brain_ / "_cache" / seed::AUTO_INDEXED_FILE).find("\n  \""), 1u);  // pretty, two blanks
  EXPECT_TRUE(cfg::count_brain_notes(brain_.string()) > 0);

  // Registered again with a brain that has notes: no run, no event.
  register_project(repo_);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(running());
  EXPECT_EQ(indexing_after_run().size(), 2u);
}

TEST_F(AutoIndex, ASecondRegistrationWhileARunIsGoingIsSkipped) {
  activity()->auto_index_running = true;  // a run of another project is going
  LogCapture log;
  register_project(repo_);
  EXPECT_TRUE(log.has("INFO|auto-index: skipped for '" + repo_.string() +
                      "' \u2014 another run is already in progress"));
  EXPECT_TRUE(app_.events->named(seed::INDEXING_EVENT).empty());
  EXPECT_FALSE(fs::exists(brain_ / "_cache" / seed::AUTO_INDEXED_FILE));
  activity()->auto_index_running = false;
}

TEST_F(AutoIndex, AFailingGraphStepFailsTheRunAndLeavesNoMarker) {
  // A folder that is no repository: "graph --cwd" cannot list its files.
  const fs::path plain = tmp_.path / "plain";
  write_file_text(plain / "notes.txt", "x\n");
  const fs::path brain = plain / ".vornbrain" / "brain";
  LogCapture log;
  register_project(plain);
  EXPECT_EQ(indexing_after_run(), (std::vector<std::string>{R"({"status":"started"})", R"({"status":"failed"})"}));
  EXPECT_FALSE(fs::exists(brain / "_cache" / seed::AUTO_INDEXED_FILE));
  EXPECT_TRUE(log.has("WARN|auto-index: 'graph --cwd " + plain.string() + "' failed or timed out (brain '" +
                      brain.string() + "')"));
  // index-rebuild never ran; the operation record ended idle.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("'index-rebuild'"), std::string::npos) << line;
  EXPECT_NE(read_file_text(brain / "_cache" / "ops-status.json").find("\"phase\": \"idle\""), std::string::npos);
}

TEST_F(AutoIndex, AStepPastItsDeadlineIsKilledAndRecordedTimedOut) {
  seed::set_auto_index_step_limit_for_test(0s);
  register_project(repo_);
  EXPECT_EQ(indexing_after_run(), (std::vector<std::string>{R"({"status":"started"})", R"({"status":"failed"})"}));
  const std::string ops = read_file_text(brain_ / "_cache" / "ops-status.json");
  EXPECT_NE(ops.find("\"phase\": \"timed_out\""), std::string::npos) << ops;
  // A step that has already ended when its deadline is first looked at is
  // not cut off: which of the two steps is killed depends on how fast the
  // first one ends, never whether one is.
  const bool graph = ops.find("\"step\": \"graph --cwd\"") != std::string::npos &&
                     ops.find("\"detail\": \"graph --cwd killed after 0s\"") != std::string::npos;
  const bool rebuild = ops.find("\"step\": \"index-rebuild\"") != std::string::npos &&
                       ops.find("\"detail\": \"index-rebuild killed after 0s\"") != std::string::npos;
  EXPECT_TRUE(graph || rebuild) << ops;
  seed::set_auto_index_step_limit_for_test(180s);
}

TEST_F(AutoIndex, TheActiveTeamsBrainAsksForAPush) {
  write_file_text(tmp_.path / "local" / "vorn" / "teams" / "active.json",
                  R"({"localDir":")" + vorn::paths::path_compare_key(brain_.string()) + R"(/","team":"t"})");
  register_project(repo_);
  (void)indexing_after_run();
  ASSERT_EQ(app_.events->named(seed::TEAM_BRAIN_NEEDS_PUSH_EVENT).size(), 1u);
  // Before "done".
  const auto all = app_.events->snapshot();
  std::vector<std::string> order;
  for (const auto& e : all) {
    if (e.name == seed::TEAM_BRAIN_NEEDS_PUSH_EVENT || e.name == seed::INDEXING_EVENT) order.push_back(e.name);
  }
  EXPECT_EQ(order.back(), seed::INDEXING_EVENT);
  EXPECT_EQ(order[order.size() - 2], seed::TEAM_BRAIN_NEEDS_PUSH_EVENT);
}

TEST_F(AutoIndex, TheExitCleanUpEndsTheRunningStep) {
  register_project(repo_);
  // Once a step runs, ending it fails the run at once.
  EXPECT_TRUE(vorn::test::eventually([&] {
    return read_file_text(brain_ / "_cache" / "ops-status.json").find("\"phase\": \"running\"") != std::string::npos;
  }));
  seed::end_auto_index_for_exit(app_.handle);
  // The run has ended when the clean-up returns, its thread joined: the
  // program's globals may go.
  EXPECT_FALSE(running());
  EXPECT_EQ(vorn::test::threads_named("auto-index"), 0u);
  const auto events = app_.events->named(seed::INDEXING_EVENT);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload_json, R"({"status":"failed"})");
}
