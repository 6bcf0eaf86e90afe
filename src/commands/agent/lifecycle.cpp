/*
 * Keeps the shared table from run key to pinned tool process, and ends the processes it names. A
 * run enters with track_agent_pid and leaves with untrack_agent_pid. The two kill functions copy
 * the shared pins out under the lock and signal only after releasing it, so a slow kill does not
 * hold up runs that register or leave. A failed lock is logged by the functions that return
 * nothing and handed back as an error by the others.
 */
#include "commands/agent/lifecycle.hpp"

#include <optional>

#include "base/log.hpp"
#include "platform/process/pinned_process.hpp"
#include "platform/process/proc_info.hpp"
#include "platform/process/tree_kill.hpp"

namespace vorn::commands::agent {

namespace {

constexpr const char* TARGET = "app_lib::commands::agent::lifecycle";

}  // namespace

void track_agent_pid(AgentPidState& state, std::string_view key, const platform::Child& child) {
  track_agent_pid(state, key, tracked_process(child));
}

void track_agent_pid(AgentPidState& state, std::string_view key, TrackedProcess process) {
  auto lock = state.pids.lock();
  if (!lock) {
    VLOG_WARN(TARGET, "AgentPidState lock poisoned \u2014 pid {} not tracked for '{}': {}", process.pid, key,
              lock.error());
    return;
  }
  // A missing pin becomes an empty PinnedProcess, so an entry stored here never holds a null
  // pointer.
  if (!process.process) process.process = std::make_shared<const platform::PinnedProcess>();
  (*lock)->insert_or_assign(std::string(key), std::move(process));
}

void untrack_agent_pid(AgentPidState& state, std::string_view key, ProcessId pid) {
  auto lock = state.pids.lock();
  if (!lock) {
    VLOG_WARN(TARGET, "AgentPidState lock poisoned \u2014 could not untrack '{}': {}", key, lock.error());
    return;
  }
  auto& pids = **lock;
  auto it = pids.find(std::string(key));
  if (it != pids.end() && it->second.pid == pid) pids.erase(it);
}

Result<void> agent_run_kill(const std::string& id, AgentPidState& state) {
  // The entry's pin is shared out of the lock and the kill goes through it:
  // a run that ended meanwhile (and whose pid went to another process) is
  // signalled nothing.
  std::shared_ptr<const platform::PinnedProcess> tool;
  {
    auto lock = state.pids.lock();
    if (!lock) return err("agent_run_kill: lock failed: " + lock.error());
    auto& pids = **lock;
    if (auto it = pids.find(id); it != pids.end()) tool = it->second.process;
  }
  // The pointer stays null when the id is unknown, and the call still succeeds.
  if (tool) tool->kill_tree_gracefully();
  return {};
}

Result<std::vector<std::string>> agent_run_live_ids(AgentPidState& state) {
  std::vector<std::string> ids;
  {
    auto lock = state.pids.lock();
    if (!lock) return err("agent_run_live_ids: lock failed: " + lock.error());
    for (const auto& [key, tracked] : **lock) ids.push_back(key);
  }
  return ids;
}

void kill_tracked_agent_pids(AgentPidState& state) {
  std::vector<std::shared_ptr<const platform::PinnedProcess>> tools;
  {
    auto lock = state.pids.lock();
    if (!lock) {
      VLOG_WARN(TARGET, "kill_tracked_agent_pids: lock failed: {}", lock.error());
      return;
    }
    for (const auto& [key, tracked] : **lock) {
      VLOG_INFO(TARGET, "app exit: tree-killing tracked agent pid {}", tracked.pid);
      tools.push_back(tracked.process);
    }
  }
  for (const auto& tool : tools)
    if (tool) tool->kill_tree();
  // The wait comes after the kills because a run's thread follows its tool to the end; waiting
  // first could use up the whole ten seconds.
  if (!agent_run_threads().join_until(std::chrono::steady_clock::now() + AGENT_RUN_EXIT_JOIN)) {
    VLOG_WARN(TARGET, "app exit: {} agent run(s) still ending", agent_run_threads().running());
  }
}

ThreadGroup& agent_run_threads() {
  // The local static makes the group once, on the first call, even when several threads arrive
  // together.
  static ThreadGroup* const group = new ThreadGroup();  // never destroyed: see the header
  return *group;
}

}  // namespace vorn::commands::agent
