#include "commands/agent/lifecycle.hpp"

#include <optional>

#include "base/log.hpp"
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
  std::optional<ProcessId> pid;
  {
    auto lock = state.pids.lock();
    if (!lock) return err("agent_run_kill: lock failed: " + lock.error());
    auto& pids = **lock;
    if (auto it = pids.find(id); it != pids.end()) pid = it->second;
  }
  if (pid) platform::kill_process_tree_gracefully(*pid);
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
  std::vector<ProcessId> pids;
  {
    auto lock = state.pids.lock();
    if (!lock) {
      VLOG_WARN(TARGET, "kill_tracked_agent_pids: lock failed: {}", lock.error());
      return;
    }
    for (const auto& [key, pid] : **lock) pids.push_back(pid);
  }
  for (ProcessId pid : pids) {
    VLOG_INFO(TARGET, "app exit: tree-killing tracked agent pid {}", pid);
    platform::kill_process_tree(pid);
  }
}

}  // namespace vorn::commands::agent
