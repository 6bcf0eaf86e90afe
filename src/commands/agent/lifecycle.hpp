#pragma once
// The registry of running agent and chat tool processes (`AgentPidState`):
// every mission, scheduled run and command-line chat registers the process id
// of its tool under its key while it runs. The interface kills a run by its
// key and lists the live keys; the exit clean-up ends every registered tree.
//
// Key forms (one name space for all of them, compared byte for byte):
//   the mission's id                    a mission run
//   "sched-{agent}-{fire unix seconds}" a scheduled run
//   "chat-claude-{id}", "chat-codex-{id}" a command-line chat stream
//
// The registry only records and kills; starting, watching and reaping the
// processes belongs to the runs. Each entry holds its process pinned by a
// pidfd, so a kill never reaches a process that was handed an ended run's
// pid. The lock is held for one map operation only:
// no process is signalled or waited for while it is held.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/owned_thread.hpp"
#include "base/result.hpp"
#include "ipc/states.hpp"
#include "platform/process/process.hpp"

namespace vorn::commands::agent {

// Stores key -> the run's process, replacing the process of a key already
// present. A poisoned lock stores nothing (warning logged): the run goes on
// untracked. The Child form pins the child through its own pidfd (call it
// before the child is reaped); every kill below goes through that pin.
void track_agent_pid(AgentPidState& state, std::string_view key, const platform::Child& child);
void track_agent_pid(AgentPidState& state, std::string_view key, TrackedProcess process);

// Removes the key, but only while it still holds `pid`: when a second run
// registered the same key meanwhile, the first run to end leaves the second
// run's entry in place. An absent key or another pid is no error.
void untrack_agent_pid(AgentPidState& state, std::string_view key, ProcessId pid);

// Asks the tree of the run registered under `id` to close (SIGTERM to the
// tree, the forced kill 400 ms later on a detached thread). An unknown id, or
// one whose process has ended, is no error and signals nothing. The entry
// stays: the run removes it once its process has ended.
// Fails only with "agent_run_kill: lock failed: {}".
Result<void> agent_run_kill(const std::string& id, AgentPidState& state);

// Every key of the registry, in no promised order. Fails only with
// "agent_run_live_ids: lock failed: {}".
Result<std::vector<std::string>> agent_run_live_ids(AgentPidState& state);

// The exit clean-up's step: a forced kill of every registered tree still
// running, one after the other, then a wait of at most AGENT_RUN_EXIT_JOIN for the threads of
// missions and scheduled runs (their tools gone, they only report their
// end). The registry is left as it is; a second call repeats the kills.
void kill_tracked_agent_pids(AgentPidState& state);

inline constexpr std::chrono::milliseconds AGENT_RUN_EXIT_JOIN{10'000};

// The owner of every mission's and scheduled run's thread: a run's thread is
// joined when the next run starts, or at the exit clean-up. It lives as long
// as the process; a run still going past the exit's wait ends with it.
ThreadGroup& agent_run_threads();

}  // namespace vorn::commands::agent
