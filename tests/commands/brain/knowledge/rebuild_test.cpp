// test-labels: integ
// Graph rebuild and recomposition: the verbs in order at lower priority, the
// failure and end events, the operation status, and time-outs that kill the
// tree; against a stand-in engine for the faults and the real engine for the
// single-job rule.
#include "commands/brain/knowledge/rebuild.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "commands/brain/activity_state.hpp"
#include "commands/brain/config/bin_resolve.hpp"
#include "commands/brain/sidecar/ops_status.hpp"
#include "support/event_sink.hpp"
#include "support/git_repo.hpp"
#include "support/log_capture.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"
#include "support/patience.hpp"

namespace fs = std::filesystem;
namespace kn = vorn::commands::brain::knowledge;
namespace cfg = vorn::commands::brain::config;
namespace sc = vorn::commands::brain::sidecar;
using vorn::test::LogCapture;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;

namespace {

class Rebuild : public vorn::test::NoLeftoverProcesses {
 protected:
  cfg::BrainBins standin() const { return {"/bin/sh", vorn::test::fake_path("fake_vornbrain.sh")}; }
  std::string brain() const { return (tmp_.path / "brain").string(); }
  fs::path fake_dir() const { return tmp_.path / "brain" / ".fake"; }
  void script(const std::string& verb, const std::string& action) { write_file_text(fake_dir() / verb, action + "\n"); }
  // The verb and arguments of every run, in order.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::istringstream in(read_file_text(fake_dir() / "calls"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("end ", 0) != 0) out.push_back(line.substr(0, line.find(" |")));
    }
    return out;
  }
  std::string calls_text() const { return read_file_text(fake_dir() / "calls"); }
  vorn::AppHandle app() { return sink_.handle(states_); }
  bool rebuild_running() {
    return vorn::commands::brain::brain_activity(app())->rebuild_graph_running.load();
  }

  std::shared_ptr<vorn::StateRegistry> states_ = std::make_shared<vorn::StateRegistry>();

  TempDir tmp_;
  vorn::test::EventSink sink_;
  kn::RebuildDeadlines short_{1, 1};
};

}  // namespace

TEST_F(Rebuild, FourVerbsInOrderBelowNormalPriorityThenUpdated) {
  LogCapture logs;
  kn::brain_rebuild_graph_job(app(), standin(), brain(), "/work/proj");
  EXPECT_EQ(runs(), (std::vector<std::string>{"index-rebuild", "graph --cwd /work/proj", "build-index", "health-score"}));
  const std::string calls = calls_text();
  EXPECT_EQ(calls.find("nice=0"), std::string::npos) << calls;
  // Niceness 10, or this process's own when it already runs lower.
  EXPECT_NE(calls.find("nice=" + std::to_string(std::max(10, ::getpriority(PRIO_PROCESS, 0)))), std::string::npos)
      << calls;
  EXPECT_NE(calls.find("telemetry=0"), std::string::npos);
  ASSERT_EQ(sink_.named("brain://updated").size(), 1u);
  EXPECT_EQ(sink_.payload("brain://updated"), "null");
  EXPECT_TRUE(sink_.named("brain://rebuild-failed").empty());
  for (const char* line : {"INFO|brain_rebuild_graph: index-rebuild done", "INFO|brain_rebuild_graph: graph done",
                           "INFO|brain_rebuild_graph: build-index done", "INFO|brain_rebuild_graph: health-score done"}) {
    EXPECT_TRUE(logs.has(line)) << line;
  }
  auto status = sc::brain_ops_status();
  EXPECT_EQ(status.phase, "idle");
  EXPECT_EQ(status.brain_path, brain());
  EXPECT_FALSE(rebuild_running());
}

TEST_F(Rebuild, WithoutAProjectTheGraphRunsWithoutCwdUnderTheSameLabel) {
  script("graph", "sleep 1");
  std::thread job([&] { kn::brain_rebuild_graph_job(app(), standin(), brain(), ""); });
  std::optional<std::string> seen;
  for (const auto end = std::chrono::steady_clock::now() + vorn::test::kPatience;
       !seen && std::chrono::steady_clock::now() < end;) {
    auto s = sc::brain_ops_status();
    if (s.phase == "running" && s.step && *s.step != "index-rebuild") seen = *s.step;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  job.join();
  EXPECT_EQ(seen, "graph --cwd");
  EXPECT_EQ(runs()[1], "graph");
}

TEST_F(Rebuild, AFailingIndexRebuildStopsTheJobWithTheFailureEvent) {
  script("index-rebuild", "exit 1 no index");
  LogCapture logs;
  kn::brain_rebuild_graph_job(app(), standin(), brain(), "/work/proj");
  EXPECT_EQ(runs(), std::vector<std::string>{"index-rebuild"});
  EXPECT_TRUE(logs.has("WARN|brain_rebuild_graph: index-rebuild exited exit code: 1"));
  ASSERT_EQ(sink_.named("brain://rebuild-failed").size(), 1u);
  EXPECT_EQ(sink_.payload("brain://rebuild-failed"), "\"index-rebuild failed\"");
  EXPECT_TRUE(sink_.named("brain://updated").empty());
  EXPECT_EQ(sc::brain_ops_status().phase, "idle");
}

TEST_F(Rebuild, AFailingGraphStepAndANonFatalBuildIndex) {
  script("graph", "exit 4 bad");
  LogCapture logs;
  kn::brain_rebuild_graph_job(app(), standin(), brain(), "/r");
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_TRUE(logs.has("WARN|brain_rebuild_graph: graph exited exit code: 4"));
  EXPECT_EQ(sink_.payload("brain://rebuild-failed"), "\"graph step failed\"");

  TempDir other;
  vorn::test::EventSink sink2;
  fs::remove(fake_dir() / "graph");
  fs::remove(fake_dir() / "calls");
  script("build-index", "exit 2 meh");
  kn::brain_rebuild_graph_job(sink2.handle(std::make_shared<vorn::StateRegistry>()), standin(), brain(), "/r");
  EXPECT_EQ(runs(), (std::vector<std::string>{"index-rebuild", "graph --cwd /r", "build-index", "health-score"}));
  EXPECT_TRUE(logs.has("WARN|brain_rebuild_graph: build-index exited exit code: 2 (non-fatal)"));
  EXPECT_EQ(sink2.named("brain://updated").size(), 1u);
}

TEST_F(Rebuild, AHealthScoreTimeOutKillsTheTreeAndStaysTimedOut) {
  script("health-score", "sleep 300");
  LogCapture logs;
  kn::brain_rebuild_graph_job(app(), standin(), brain(), "/r", short_);
  EXPECT_TRUE(logs.has("WARN|brain_rebuild_graph: 'health-score' timed out after 1s \u2014 killing"));
  EXPECT_TRUE(logs.has("WARN|brain_rebuild_graph: health-score failed: health-score timed out after 1s (non-fatal)"));
  EXPECT_EQ(sink_.named("brain://updated").size(), 1u);
  auto status = sc::brain_ops_status();
  EXPECT_EQ(status.phase, "timed_out");
  EXPECT_EQ(status.step, "health-score");
  EXPECT_EQ(status.detail, "health-score killed after 1s");
  EXPECT_TRUE(vorn::test::wait_for_no_descendants(vorn::test::kPatience).empty());
}

TEST_F(Rebuild, ATimedOutStepFollowedByASuccessEndsIdle) {
  script("build-index", "sleep 300");
  kn::brain_rebuild_graph_job(app(), standin(), brain(), "/r", short_);
  EXPECT_EQ(sc::brain_ops_status().phase, "idle");
  EXPECT_EQ(runs().back(), "health-score");
}

TEST_F(Rebuild, RecomposeRunsItsVerbAndTimesOutAfterItsDeadline) {
  LogCapture logs;
  kn::brain_recompose_all_job(standin(), brain());
  EXPECT_EQ(runs(), std::vector<std::string>{"recompose-all"});
  EXPECT_TRUE(logs.has("INFO|brain_recompose_all: recompose-all done"));
  EXPECT_EQ(sc::brain_ops_status().phase, "idle");

  script("recompose-all", "sleep 300");
  kn::brain_recompose_all_job(standin(), brain(), short_);
  EXPECT_TRUE(logs.has("WARN|brain_rebuild_graph: 'recompose-all' timed out after 1s \u2014 killing"));
  EXPECT_TRUE(logs.has("WARN|brain_recompose_all: recompose-all failed: recompose-all timed out after 1s (non-fatal)"));
  EXPECT_EQ(sc::brain_ops_status().phase, "timed_out");

  // Without an engine: the warning, and the status is left as it was.
  kn::brain_recompose_all_job(std::nullopt, brain());
  EXPECT_TRUE(logs.has("WARN|brain_recompose_all: vornbrain.js not found, skipping"));
  EXPECT_EQ(sc::brain_ops_status().phase, "timed_out");
  kn::brain_rebuild_graph_job(app(), std::nullopt, brain(), "/r");
  EXPECT_TRUE(logs.has("WARN|brain_rebuild_graph: vornbrain.js not found, skipping"));
  EXPECT_FALSE(rebuild_running());
}

TEST_F(Rebuild, TwoQuickRequestsMakeOneJobWithTheRealEngine) {
  if (!fs::exists(cfg::dev_brain_script_path())) GTEST_SKIP() << "no development engine";
  const fs::path root = tmp_.path / "proj";
  vorn::test::init_repo(root);
  vorn::test::commit_file(root, "src/a.ts", "export const a = 1;\n", "first");
  fs::create_directories(root / ".vornbrain" / "brain" / "notes");
  vorn::ProjectState project;
  **project.root.lock() = root.string();
  auto handle = app();
  std::thread first([&] { ASSERT_TRUE(kn::brain_rebuild_graph(handle, project)); });
  // Wait until the first job holds the flag, then ask again.
  vorn::test::eventually([this] { return rebuild_running(); });
  ASSERT_TRUE(rebuild_running());
  ASSERT_TRUE(kn::brain_rebuild_graph(handle, project));
  // Answered without waiting for the first job, which still runs.
  EXPECT_TRUE(rebuild_running()) << "the second request waited for the first job";
  first.join();
  EXPECT_EQ(sink_.named("brain://updated").size(), 1u);
  EXPECT_TRUE(sink_.named("brain://rebuild-failed").empty());
  EXPECT_TRUE(fs::exists(root / ".vornbrain" / "brain" / "_index.html"));
  // After the job, a request starts a new one.
  ASSERT_TRUE(kn::brain_rebuild_graph(handle, project));
  EXPECT_EQ(sink_.named("brain://updated").size(), 2u);
}
