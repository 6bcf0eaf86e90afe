#include "commands/agent/lifecycle.hpp"

#include <optional>

#include "base/log.hpp"
#include "platform/process/proc_info.hpp"
#include "platform/process/tree_kill.hpp"

namespace vorn::commands::agent {

namespace {

constexpr const char* TARGET = "app_lib::commands::agent::lifecycle";

}  // namespace

void track_agent_pid(AgentPidState& state, std::string_view key, ProcessId pid) {
  auto lock = state.pids.lock();
  if (!lock) {
    VLOG_WARN(TARGET, "AgentPidState lock poisoned \u2014 pid {} not tracked for '{}': {}", pid, key, lock.error());
    return;
  }
  (*lock)->insert_or_assign(std::string(key), pid);
}

void untrack_agent_pid(AgentPidState& state, std::string_view key, ProcessId pid) {
  auto lock = state.pids.lock();
  if (!lock) {
    VLOG_WARN(TARGET, "AgentPidState lock poisoned \u2014 could not untrack '{}': {}", key, lock.error());
    return;
  }
  auto& pids = **lock;
  auto it = pids.find(std::string(key));
  if (it != pids.end() && it->second == pid) pids.erase(it);
}

Result<void> agent_run_kill(const std::string& id, AgentPidState& state) {
  // Pinned under the lock: a run unregisters its tool before it reaps it, so
  // the pid still names the tool here. Once the lock is let go, the tool may
  // end and its pid go to another process; the pidfd reaches only the tool.
  platform::PinnedProcess tool;
  {
    auto lock = state.pids.lock();
    if (!lock) return err("agent_run_kill: lock failed: " + lock.error());
    auto& pids = **lock;
    if (auto it = pids.find(id); it != pids.end()) tool = platform::PinnedProcess::pin(it->second);
  }
  tool.kill_tree_gracefully();
  return {};
}

Result<std::vector<std::string>> agent_run_live_ids(AgentPidState& state) {
  std::vector<std::string> ids;
  {
    auto lock = state.pids.lock();
    if (!lock) return err("agent_run_live_ids: lock failed: " + lock.error());
    for (const auto& [key, pid] : **lock) ids.push_back(key);
  }
  return ids;
}

void kill_tracked_agent_pids(AgentPidState& state) {
  std::vector<platform::PinnedProcess> tools;
  {
    auto lock = state.pids.lock();
    if (!lock) {
      VLOG_WARN(TARGET, "kill_tracked_agent_pids: lock failed: {}", lock.error());
      return;
    }
    for (const auto& [key, pid] : **lock) {
      VLOG_INFO(TARGET, "app exit: tree-killing tracked agent pid {}", pid);
      tools.push_back(platform::PinnedProcess::pin(pid));
    }
  }
  for (const auto& tool : tools) tool.kill_tree();
  if (!agent_run_threads().join_until(std::chrono::steady_clock::now() + AGENT_RUN_EXIT_JOIN)) {
    VLOG_WARN(TARGET, "app exit: {} agent run(s) still ending", agent_run_threads().running());
  }
}

ThreadGroup& agent_run_threads() {
  static ThreadGroup* const group = new ThreadGroup();  // never destroyed: see the header
  return *group;
}

}  // namespace vorn::commands::agent
