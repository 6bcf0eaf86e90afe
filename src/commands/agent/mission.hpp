#pragma once
// Missions: one task handed to the `claude` or `codex` command-line tool,
// run in a folder of a registered project (as a rule the mission's
// worktree), followed line by line, and reported through three events:
//   "agent://step/{id}"   each step of the tool's output (AgentStepPayload)
//   "agent://done/{id}"   once, when the run is over (AgentRunResultPayload)
//   "agent://error/{id}"  after done when the mission failed; alone when the
//                         tool was unknown or could not be started
//
// `agent_run` checks the request, takes one of the application's 12 mission
// slots (mission_slots.hpp) without waiting and starts the mission's own
// thread; it keeps nothing. The thread runs the tool in a session of its
// own, registers it in AgentPidState under the mission id (where
// agent_run_kill finds it), feeds it the prompt on stdin, hands each stdout
// line to the stream reader and keeps the last 64 KiB of stderr, as every
// tool run does (tool_run.hpp): the run ends when the tool's output ends, or
// when the tool has exited and no line came for 200 ms, or at the hard
// deadline of 6 hours.
//
// The run's ToolRun holds what it acquires (the process, its registration,
// the per-mission files, the slot) and lets go of all of it whichever way
// the run ends. Log target: "app_lib::commands::agent::run".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits/slot_limiter.hpp"
#include "base/result.hpp"
#include "commands/agent/brain_link.hpp"
#include "commands/agent/mission_slots.hpp"
#include "commands/agent/stream.hpp"
#include "commands/agent/tool_run.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/record.hpp"
#include "ipc/records/agent.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::agent {

inline constexpr std::size_t RESULT_TEXT_MAX_BYTES = 200;

// The payload of "agent://done/{id}"; every key is always written, in this
// order: "result", "exit_code", "duration_ms", "input_tokens",
// "output_tokens", "cost_usd", "tool_count", "cache_read_input_tokens",
// "session_id".
struct AgentRunResultPayload {
  std::string result;
  std::int32_t exit_code = -1;  // -1: none (a signal ended the tool, or the run failed)
  std::uint64_t duration_ms = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0.0;
  std::uint32_t tool_count = 0;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<std::string> session_id;

  void write_json(ipc::JsonWriter& w) const;
};

// Everything a run needs, owned by its thread; nothing is shared with the
// request.
struct AgentMissionJob {
  AppHandle app;
  std::string step_event;   // "agent://step/{id}"
  std::string done_event;   // "agent://done/{id}"
  std::string error_event;  // "agent://error/{id}"
  std::string id;
  std::string tool;
  std::string model;
  std::string task;
  std::string worktree;  // the working folder, resolved by the path guard
  std::optional<std::string> system;
  std::optional<std::string> permission_mode;
  std::optional<std::string> session_id;
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<std::vector<std::string>> denied_tools;
  std::vector<std::string> extra_roots;  // checked and resolved
  MissionBrainLink brain;
  std::shared_ptr<AgentPidState> pids;
  std::shared_ptr<AgentMissionSlots> slots;  // the limiter `slot` came from, kept while it is held
  std::optional<limits::SlotGuard> slot;      // the run's mission slot
  MissionLimits limits;
};

// The text written to the tool's stdin: for `claude` with a non-empty system
// text "[System]\n{system}\n\n[User]\n{task}", otherwise the task.
std::string mission_prompt(std::string_view tool, const std::optional<std::string>& system, std::string_view task);

// "exec", "--json", "--skip-git-repo-check", then "--model" and the model
// when the model is not empty.
std::vector<std::string> codex_mission_args(std::string_view model);

// The `claude` arguments: "-p", "--model" and the model (even empty),
// "--output-format" "stream-json", "--verbose", the permission arguments,
// "--mcp-config" <file> "--strict-mcp-config" when the MCP file was written,
// "--allowedTools" (the allowed tools, plus the brain search tool with the
// MCP file, joined by spaces) when not empty, "--disallowedTools" when the
// denied tools are not empty, "--resume" with a non-empty session id, and
// the extra-root arguments when the settings file was written.
std::vector<std::string> claude_mission_args(const AgentMissionJob& job,
                                             const std::optional<std::filesystem::path>& mcp_config,
                                             const std::optional<std::filesystem::path>& roots_settings);

// The done payload's "result": "Agent completed (tool calls: N)" for an
// empty result text, else the text cut to 200 bytes at a character boundary
// with "…" appended when it was longer.
std::string mission_result_text(const MissionStreamState& state);

// What the error event says about a failed run (exit code not 0, or the
// result reported an error), by the first that applies: the deadline, the
// reported error, the trimmed stderr tail, the exit code. None when the run
// did not fail.
std::optional<std::string> mission_failure_text(const AgentMissionJob& job, const MissionStreamState& state,
                                                std::int32_t exit_code, bool timed_out,
                                                std::string_view stderr_tail);

// Runs the mission to its end on the calling thread and reports it; an
// exception escapes only after the owner object has cleaned up.
void run_agent_mission(AgentMissionJob job);

// The mission thread's body: run_agent_mission, with an escaping exception
// reported as done (exit code -1) and error "agent_run: mission '{}' thread
// panicked: {}".
void agent_mission_thread(AgentMissionJob job);

// The command: null once the mission thread runs; otherwise the refusal,
// and nothing is left behind (no slot, no thread, no event, no file).
Result<void> agent_run(const AppHandle& app, const ipc::records::AgentRunRequest& req,
                       std::shared_ptr<AgentPidState> pids, ProjectState& project, ProjectRegistry& registry);

// The same with the run's time limits given (tests).
Result<void> agent_run_with_limits(const AppHandle& app, const ipc::records::AgentRunRequest& req,
                                   std::shared_ptr<AgentPidState> pids, ProjectRegistry& registry,
                                   const MissionLimits& limits);

}  // namespace vorn::commands::agent
