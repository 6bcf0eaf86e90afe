// test-labels: integ
// The application's two process registries (agent runs and chats, and
// maintenance steps) keep each process pinned by a pidfd taken from its Child
// when it was registered. A kill through an entry whose process has ended and
// been reaped, while a new process holds its pid, leaves that new process
// alone; a kill through a live entry still ends its process. Runs in a pid
// namespace of its own, where the next pid can be chosen.
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <signal.h>

#include <gtest/gtest.h>

#include "commands/agent/lifecycle.hpp"
#include "commands/brain/knowledge/consolidation.hpp"
#include "commands/chat/cli_chat.hpp"
#include "ipc/states.hpp"
#include "platform/process/pinned_process.hpp"
#include "platform/process/process.hpp"
#include "platform/process/process_tree.hpp"
#include "platform/process/tree_kill.hpp"
#include "support/patience.hpp"
#include "support/pid_namespace.hpp"

using namespace std::chrono_literals;
using vorn::AgentPidState;
using vorn::MaintenancePidState;
using vorn::TrackedProcess;
using vorn::platform::Child;
using vorn::test::reap_and_reuse_pid;
using vorn::test::start_sleeper;

namespace {

// Both registries; a kill path uses one of them.
struct Registry {
  AgentPidState agents;
  MaintenancePidState steps;
};

// A kill path of a registry: how a process is registered under the key (as
// the runs register theirs), its entry, and the kill through the registry.
struct KillPath {
  const char* name;
  const char* key;
  std::function<void(Registry&, const std::string& key, const Child&)> track;
  std::function<TrackedProcess(Registry&, const std::string& key)> entry;
  std::function<void(Registry&, const std::string& key)> kill;
};

void track_agent(Registry& r, const std::string& key, const Child& child) {
  vorn::commands::agent::track_agent_pid(r.agents, key, child);
}
TrackedProcess agent_entry(Registry& r, const std::string& key) { return r.agents.pids.lock().value()->at(key); }

void track_step(Registry& r, const std::string& key, const Child& child) {
  (**r.steps.pids.lock())[key] = vorn::tracked_process(child);
}
TrackedProcess step_entry(Registry& r, const std::string& key) { return r.steps.pids.lock().value()->at(key); }

// The state of `pid`, 0 when no process holds it.
char state_of(int pid) {
  vorn::platform::detail::ProcStat st;
  return vorn::platform::detail::read_proc_stat(pid, st) ? st.state : 0;
}

}  // namespace

TEST(PidRegistries, AKillThroughAnEndedEntryNeverReachesTheProcessThatWasHandedItsPid) {
  ASSERT_TRUE(vorn::test::inside_test_pid_namespace());
  const KillPath paths[] = {
      {"agent_run_kill", "m-1", track_agent, agent_entry,
       [](Registry& r, const std::string& key) { ASSERT_TRUE(vorn::commands::agent::agent_run_kill(key, r.agents)); }},
      {"cancel_tracked_chat_pid", "chat-claude-7", track_agent, agent_entry,
       [](Registry& r, const std::string& key) { vorn::commands::chat::cancel_tracked_chat_pid(key, r.agents); }},
      {"kill_tracked_agent_pids", "sched-nightly-1765900800", track_agent, agent_entry,
       [](Registry& r, const std::string&) { vorn::commands::agent::kill_tracked_agent_pids(r.agents); }},
      {"kill_tracked_maintenance_pids", "dream", track_step, step_entry,
       [](Registry& r, const std::string&) {
         vorn::commands::brain::knowledge::kill_tracked_maintenance_pids(r.steps);
       }},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    Registry registry;
    Child run = start_sleeper();
    ASSERT_TRUE(run.valid());
    const int pid = run.pid();
    path.track(registry, path.key, run);

    // The run's process ends and is reaped while its entry is still there;
    // a new process is handed its pid.
    Child stranger = reap_and_reuse_pid(run);
    ASSERT_EQ(stranger.pid(), pid) << "the pid was not handed on";

    const TrackedProcess stale = path.entry(registry, path.key);
    EXPECT_EQ(stale.pid, static_cast<vorn::ProcessId>(pid));
    ASSERT_TRUE(stale.process);
    EXPECT_TRUE(stale.process->ended());
    EXPECT_EQ(stale.process->signal(0), ESRCH);

    path.kill(registry, path.key);
    // Past the forced step of a graceful kill.
    std::this_thread::sleep_for(vorn::platform::GRACEFUL_KILL_DELAY + 300ms);
    EXPECT_FALSE(stranger.try_wait()) << "the process that was handed the pid was killed";
    const char state = state_of(pid);
    EXPECT_TRUE(state != 0 && state != 'T' && state != 'Z') << "the process that was handed the pid was signalled";
    // The kill leaves the entry; the run removes it.
    EXPECT_EQ(path.entry(registry, path.key).pid, static_cast<vorn::ProcessId>(pid));

    // The same path through a live entry ends its process.
    path.track(registry, path.key, stranger);
    path.kill(registry, path.key);
    auto ended = stranger.wait_for(vorn::test::kPatience);
    ASSERT_TRUE(ended) << "a registered live process survived its kill";
    EXPECT_NE(ended->signal, 0);
  }
}

VORN_PID_NAMESPACE_TEST_MAIN()
