#pragma once
// The minute tick of the agent scheduler and the scheduled runs it fires.
//
// The tick is one task on the runtime's timer: it wakes every 10 seconds
// and, once per new minute of the UTC clock (a minute of the hour other than
// the last one processed; minutes slept through are never caught up), fires
// every scheduled agent whose cron expression matches that minute. An agent
// fires only when no run of it is in progress and one of the application's
// mission slots is free at once (missions and scheduled runs share the 12
// slots, mission_slots.hpp); a skipped
// firing is lost. A firing sends
//   "agent://step/{run id}"   {"kind":"system","name":"scheduler",
//                              "summary":"Routine planifiee — agent {name}"}
//   "agent://scheduled-run"   {"agentId","agentName","missionId","scheduledAt"}
// (keys sorted; "scheduledAt" is the tick's clock reading in RFC 3339 with
// "+00:00") and starts the run on a thread of its own. The run id is
// "sched-{name}-{fire time in Unix seconds}".
//
// A scheduled run is a tool run (tool_run.hpp) of `claude` in print mode with
// the agent's model and permission mode, registered in AgentPidState under
// its run id: agent_run_kill ends it, the exit clean-up ends it with its
// tree, and its 6-hour deadline bounds it. Only the last assistant text of
// its output is kept. It reports once, on "agent://done/{run id}":
//   {"exit_code": N, "result": text, "routine": true}
// whatever its exit code. A tool that cannot be started sends
// "agent://error/{run id}" alone; a failure inside the run sends done with
// exit code -1, then the error. The agent's entry in the running set and
// its slot are given back when the run ends, whichever way.
//
// Log target: "app_lib::commands::agent::scheduler_run".
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "base/limits/slot_limiter.hpp"
#include "commands/agent/mission_slots.hpp"
#include "commands/agent/tool_run.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::agent {

// The ids of the agents whose scheduled run is in progress.
struct RunningAgents {
  Guarded<std::set<std::string>> ids;
};

// Held by a run from its firing to its end: the agent's entry in the running
// set and the run's mission slot (with the limiter it came from). Its end
// removes the id, then gives the slot back.
class ScheduledRunGuard {
 public:
  ScheduledRunGuard(std::string agent_id, std::shared_ptr<RunningAgents> running,
                    std::shared_ptr<AgentMissionSlots> slots, std::optional<limits::SlotGuard> slot);
  ScheduledRunGuard(ScheduledRunGuard&& other) noexcept = default;
  ScheduledRunGuard& operator=(ScheduledRunGuard&&) = delete;
  ScheduledRunGuard(const ScheduledRunGuard&) = delete;
  ScheduledRunGuard& operator=(const ScheduledRunGuard&) = delete;
  ~ScheduledRunGuard();

 private:
  std::string agent_id_;
  std::shared_ptr<RunningAgents> running_;  // none once moved from
  std::shared_ptr<AgentMissionSlots> slots_;
  std::optional<limits::SlotGuard> slot_;
};

// What a fired run needs, moved to its thread.
struct ScheduledRunJob {
  AppHandle app;
  std::string done_event;   // "agent://done/{run id}"
  std::string error_event;  // "agent://error/{run id}"
  std::string run_id;
  std::string agent_name;
  std::optional<ScheduledRunGuard> guard;
  std::string model;         // "opus", "haiku" or "sonnet"
  std::string project_root;  // the working folder; empty: the application's own
  std::string prompt;
  std::optional<std::string> permission_mode;
  std::shared_ptr<AgentPidState> pids;
  MissionLimits limits;
};

// "sched-{name}-{unix seconds}".
std::string scheduled_run_id(std::string_view agent_name, std::chrono::system_clock::time_point fired_at);
// "2024-05-06T07:08:09.123+00:00": RFC 3339 in UTC, with 3, 6 or 9 digits of
// fraction (the fewest that hold it; none when it is zero).
std::string rfc3339_utc(std::chrono::system_clock::time_point time);
// "[Routine planifiee]\n\nAgent: {name}\n\n{system prompt}\n\nDo the task. Be autonomous."
std::string scheduled_run_prompt(std::string_view agent_name, std::string_view system_prompt);
// "opus" and "haiku" exactly; anything else is "sonnet".
std::string scheduled_run_model(std::string_view model_tier);
// The `claude` arguments: "-p", "--model", the model, "--output-format",
// "stream-json", "--verbose", then the permission arguments of the flag.
std::vector<std::string> scheduled_run_args(std::string_view model, std::string_view permission_flag);

// Keeps the last non-empty text block of the assistant lines seen: `line`
// is trimmed and parsed; every other kind of line changes nothing.
void track_last_assistant_text(std::string& kept, std::string_view line);

// Runs the scheduled agent to its end on the calling thread and reports it;
// nothing escapes.
void run_scheduled_agent(ScheduledRunJob job);
// The run's thread body.
void scheduled_run_thread(ScheduledRunJob job);

// Where the tick takes its time from, and how long runs may last.
struct SchedulerTiming {
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::chrono::milliseconds interval{10000};  // the wait before each tick
  MissionLimits run_limits{};
};

// One tick loop's state: the minute last processed and the running set.
class SchedulerTick {
 public:
  SchedulerTick(AppHandle app, std::shared_ptr<SchedulerState> schedule, std::shared_ptr<AgentPidState> pids,
                MissionLimits run_limits = {});

  // One tick with the clock reading `now`: on a new minute, fires every
  // matching agent.
  void tick(std::chrono::system_clock::time_point now);

  const std::shared_ptr<RunningAgents>& running() const { return running_; }

 private:
  void fire(const ScheduledAgent& agent, std::chrono::system_clock::time_point now);

  AppHandle app_;
  std::shared_ptr<SchedulerState> schedule_;
  std::shared_ptr<AgentPidState> pids_;
  MissionLimits run_limits_;
  std::shared_ptr<AgentMissionSlots> slots_;  // the application's, shared with its missions
  std::shared_ptr<RunningAgents> running_ = std::make_shared<RunningAgents>();
  std::optional<std::uint32_t> last_minute_;
};

// Starts the tick loop on the runtime's timer and returns at once: the first
// tick after one interval, every later one an interval after the previous
// one's work. Meant to be called once per process; it runs until the
// process ends.
void spawn_scheduler_tick(const AppHandle& app, std::shared_ptr<SchedulerState> schedule,
                          std::shared_ptr<AgentPidState> pids, SchedulerTiming timing = {});

// The same with the application's SchedulerState and AgentPidState (the
// set-up hook's start); nothing without them.
void spawn_scheduler_tick_for_app(const AppHandle& app, SchedulerTiming timing = {});

}  // namespace vorn::commands::agent
