// test-labels: integ
#include "commands/agent/lifecycle.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/app.hpp"
#include "lib/exit_cleanup.hpp"
#include "platform/process/process.hpp"
#include "support/ipc_call.hpp"
#include "support/log_capture.hpp"
#include "support/process_census.hpp"
#include "support/patience.hpp"

using namespace std::chrono_literals;
using namespace vorn;
using namespace vorn::commands::agent;
using vorn::platform::Child;
using vorn::test::LogCapture;
using vorn::test::process_alive;
using vorn::testing::ipc_call;

namespace {

constexpr const char* POISONED = "poisoned lock: another task failed inside";

std::map<std::string, ProcessId> entries(AgentPidState& state) {
  std::map<std::string, ProcessId> out;
  for (const auto& [key, tracked] : *state.pids.lock_ignoring_poison()) out.emplace(key, tracked.pid);
  return out;
}

// An entry of a pid no process of ours holds: nothing pinned.
TrackedProcess unpinned(ProcessId pid) { return TrackedProcess{pid, nullptr}; }

void poison(AgentPidState& state) {
  try {
    auto l = state.pids.lock();
    throw std::runtime_error("a run failed while holding the registry");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state.pids.is_poisoned());
}

// A tool process with its grandchildren (tests/fakes/process_tree.sh): one
// plain, one in its own process group, one leading its own session.
struct Tree {
  Child root;
  std::vector<int> pids;  // the root first, then the grandchildren
  ProcessId pid() const { return static_cast<ProcessId>(root.pid()); }
};

Tree start_tree(const std::string& mode = "") {
  std::vector<std::string> argv{"bash", vorn::test::fake_path("process_tree.sh")};
  if (!mode.empty()) argv.push_back(mode);
  auto child = Child::spawn({.argv = argv});
  EXPECT_TRUE(child) << (child ? "" : child.error());
  Tree t{std::move(*child), {}};
  t.pids.push_back(t.root.pid());
  auto named = vorn::test::read_named_pids(t.root);
  EXPECT_EQ(named.size(), 3u);
  for (const auto& [kind, pid] : named) t.pids.push_back(pid);
  return t;
}

bool none_alive(const std::vector<int>& pids) {
  return std::none_of(pids.begin(), pids.end(), [](int p) { return process_alive(p); });
}
bool all_alive(const std::vector<int>& pids) {
  return std::all_of(pids.begin(), pids.end(), [](int p) { return process_alive(p); });
}

// Polls until none of `pids` is alive; false when some still is after `limit`.
bool wait_none_alive(const std::vector<int>& pids, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!none_alive(pids)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

HeadlessApp make_app() {
  HeadlessOptions o;
  AppPaths p;
  p.config = "/nonexistent/config";
  p.log = "/nonexistent/logs";
  o.paths = p;
  return build_headless_app(std::move(o));
}

class AgentLifecycle : public vorn::test::NoLeftoverProcesses {};

}  // namespace

// ---- the registry --------------------------------------------------------------

TEST(AgentPidRegistry, TrackReplacesAndUntrackRemovesOnlyItsOwnPid) {
  AgentPidState state;
  track_agent_pid(state, "m-1", unpinned(100));
  track_agent_pid(state, "M-1", unpinned(300));  // keys are exact bytes
  EXPECT_EQ(entries(state), (std::map<std::string, ProcessId>{{"M-1", 300}, {"m-1", 100}}));

  // A second run under the same key replaces the pid; the first run, ending
  // later, leaves the second run's entry alone.
  track_agent_pid(state, "m-1", unpinned(200));
  EXPECT_EQ(entries(state).at("m-1"), 200u);
  untrack_agent_pid(state, "m-1", 100);
  EXPECT_EQ(entries(state).at("m-1"), 200u);
  untrack_agent_pid(state, "m-1", 200);
  EXPECT_EQ(entries(state), (std::map<std::string, ProcessId>{{"M-1", 300}}));

  // Absent keys and a repeated untrack are no error.
  untrack_agent_pid(state, "m-1", 200);
  untrack_agent_pid(state, "never", 1);
  untrack_agent_pid(state, "m-", 300);
  EXPECT_EQ(entries(state), (std::map<std::string, ProcessId>{{"M-1", 300}}));
}

TEST(AgentPidRegistry, LiveIdsListsEveryKeyOnce) {
  AgentPidState state;
  auto empty = agent_run_live_ids(state);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  const std::vector<std::string> keys = {"3f2a-mission", "sched-nightly-1765900800", "chat-claude-9",
                                         "chat-codex-9", ""};
  for (const auto& k : keys) track_agent_pid(state, k, unpinned(10));
  track_agent_pid(state, "chat-claude-9", unpinned(11));
  auto ids = agent_run_live_ids(state);
  ASSERT_TRUE(ids) << ids.error();
  auto sorted = *ids;
  std::sort(sorted.begin(), sorted.end());
  auto expected = keys;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);

  untrack_agent_pid(state, "3f2a-mission", 10);
  ids = agent_run_live_ids(state);
  ASSERT_TRUE(ids);
  EXPECT_EQ(std::count(ids->begin(), ids->end(), "3f2a-mission"), 0);
  EXPECT_EQ(ids->size(), keys.size() - 1);
}

// ---- killing -------------------------------------------------------------------

TEST_F(AgentLifecycle, PoisonedRegistryKillsNothingAndReportsItsTexts) {
  auto app = make_app();
  auto state = app.handle.try_state<AgentPidState>();
  Tree tree = start_tree();
  track_agent_pid(*state, "m-1", tree.root);
  poison(*state);
  LogCapture logs(LogCapture::Form::LevelTargetMessage);

  track_agent_pid(*state, "m-2", unpinned(4242));
  untrack_agent_pid(*state, "m-1", tree.pid());
  kill_tracked_agent_pids(*state);
  auto kill = ipc_call(app.handle, "agent_run_kill", R"({"id":"m-1"})");
  auto ids = ipc_call(app.handle, "agent_run_live_ids");

  const std::string target = "app_lib::commands::agent::lifecycle|";
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "WARN|" + target + "AgentPidState lock poisoned \u2014 pid 4242 not tracked for 'm-2': " + POISONED,
                "WARN|" + target + "AgentPidState lock poisoned \u2014 could not untrack 'm-1': " + POISONED,
                "WARN|" + target + "kill_tracked_agent_pids: lock failed: " + POISONED}));
  ASSERT_TRUE(kill.answered && ids.answered);
  EXPECT_FALSE(kill.ok);
  EXPECT_EQ(kill.error(), std::string("agent_run_kill: lock failed: ") + POISONED);
  EXPECT_FALSE(ids.ok);
  EXPECT_EQ(ids.error(), std::string("agent_run_live_ids: lock failed: ") + POISONED);
  EXPECT_EQ(entries(*state), (std::map<std::string, ProcessId>{{"m-1", tree.pid()}}));

  // Past the moment a deferred forced kill would have struck.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(all_alive(tree.pids));
  tree.root.kill_tree_and_reap();
}

TEST_F(AgentLifecycle, KillOfAnUnknownIdAnswersNullAndTouchesNothing) {
  auto app = make_app();
  auto state = app.handle.try_state<AgentPidState>();
  Tree tree = start_tree();
  track_agent_pid(*state, "m-live", tree.root);
  track_agent_pid(*state, "m-ended", unpinned(999999));
  untrack_agent_pid(*state, "m-ended", 999999);  // a run that has already ended
  const auto before = vorn::test::live_descendants();

  for (const char* id : {"m-unknown", "m-ended", "M-LIVE", "m-live ", ""}) {
    auto r = ipc_call(app.handle, "agent_run_kill", std::string(R"({"id":")") + id + "\"}");
    ASSERT_TRUE(r.answered) << id;
    EXPECT_TRUE(r.ok) << id << ": " << r.json;
    EXPECT_EQ(r.json, "null") << id;
    // Nothing was started to carry out a kill.
    EXPECT_EQ(vorn::test::live_descendants(), before) << id;
  }
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(all_alive(tree.pids));
  EXPECT_EQ(entries(*state), (std::map<std::string, ProcessId>{{"m-live", tree.pid()}}));
  tree.root.kill_tree_and_reap();
}

TEST_F(AgentLifecycle, KillEndsTheWholeTreeAndLeavesTheEntry) {
  auto app = make_app();
  auto state = app.handle.try_state<AgentPidState>();
  Tree chat = start_tree();
  Tree other = start_tree();
  track_agent_pid(*state, "chat-claude-7", chat.root);
  track_agent_pid(*state, "m-other", other.root);

  auto r = ipc_call(app.handle, "agent_run_kill", R"({"id":"chat-claude-7"})");
  ASSERT_TRUE(r.answered);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  EXPECT_TRUE(wait_none_alive(chat.pids, vorn::test::kPatience));
  EXPECT_TRUE(all_alive(other.pids));

  // The run that owns the entry removes it, not the kill.
  auto ids = ipc_call(app.handle, "agent_run_live_ids");
  ASSERT_TRUE(ids.ok) << ids.json;
  EXPECT_EQ(ids.json, R"(["chat-claude-7","m-other"])");
  // A second kill of the same id is harmless.
  r = ipc_call(app.handle, "agent_run_kill", R"({"id":"chat-claude-7"})");
  EXPECT_TRUE(r.ok) << r.json;
  untrack_agent_pid(*state, "chat-claude-7", chat.pid());
  ids = ipc_call(app.handle, "agent_run_live_ids");
  EXPECT_EQ(ids.json, R"(["m-other"])");

  std::this_thread::sleep_for(500ms);  // past the deferred forced step
  EXPECT_TRUE(all_alive(other.pids));
  other.root.kill_tree_and_reap();
}

TEST_F(AgentLifecycle, ATreeIgnoringTheRequestIsForcedAbout400msLater) {
  AgentPidState state;
  Tree tree = start_tree("ignore-term");
  track_agent_pid(state, "m-stubborn", tree.root);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent_run_kill("m-stubborn", state));
  // Not before the forced step: a look that ends before 400 ms have passed
  // finds the whole tree (a busy machine may look too late to tell).
  std::this_thread::sleep_until(start + 200ms);
  const bool alive = all_alive(tree.pids);
  if (std::chrono::steady_clock::now() - start < 400ms) EXPECT_TRUE(alive);
  EXPECT_TRUE(wait_none_alive(tree.pids, vorn::test::kPatience));
}

TEST_F(AgentLifecycle, ExitKillForcesEveryTrackedTreeAndMayRunTwice) {
  AgentPidState state;
  Tree a = start_tree("ignore-term");
  Tree b = start_tree();
  auto c = Child::spawn({.argv = {"sleep", "600"}});
  ASSERT_TRUE(c) << c.error();
  track_agent_pid(state, "m-a", a.root);
  track_agent_pid(state, "sched-nightly-1765900800", b.root);
  track_agent_pid(state, "chat-codex-3", *c);
  std::vector<int> all = a.pids;
  all.insert(all.end(), b.pids.begin(), b.pids.end());
  all.push_back(c->pid());
  const auto before = entries(state);

  LogCapture logs(LogCapture::Form::LevelTargetMessage);
  kill_tracked_agent_pids(state);
  // Forced at once: the kill waits for the ends it forced, so even the tree
  // that ignores SIGTERM is gone when it returns (a graceful kill would
  // leave it running until its forced step, 400 ms later).
  EXPECT_TRUE(none_alive(all));
  EXPECT_EQ(entries(state), before);

  std::vector<std::string> expected;
  for (const auto& [key, pid] : before)
    expected.push_back("INFO|app_lib::commands::agent::lifecycle|app exit: tree-killing tracked agent pid " +
                       std::to_string(pid));
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(logs.lines()), sorted(expected));

  kill_tracked_agent_pids(state);  // the loop's exit after the window's end
  EXPECT_EQ(logs.lines().size(), 2 * expected.size());
  EXPECT_EQ(entries(state), before);
}

TEST_F(AgentLifecycle, ExitCleanupEndsTrackedRuns) {
  auto app = make_app();
  Tree tree = start_tree("ignore-term");
  track_agent_pid(*app.handle.try_state<AgentPidState>(), "m-1", tree.root);
  run_exit_cleanup(app.handle);
  EXPECT_TRUE(none_alive(tree.pids));  // forced, and waited for
  APP_SHUTTING_DOWN.store(false);
  platform::set_spawns_refused(false);
}
