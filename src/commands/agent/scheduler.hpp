#pragma once
// Agent schedules: agent files (agent_files.hpp) that carry a five-field cron
// expression, evaluated in UTC. The list lives in SchedulerState: filled by
// the set-up hook at start, replaced by `reload_agent_schedules`, read by
// the minute tick (scheduler_run.hpp). Editing, saving or deleting an agent
// file takes effect at the next reload or start only.
//
// The keys read of an agent file:
//   "id", "name"                   non-empty text, both required
//   "systemPrompt"                 text, else ""
//   "modelTier"                    text (an empty one stays empty), else "sonnet"
//   "permissionMode"               text, else none
//   "triggers"/"schedule"/"enabled"  must be the JSON value true
//   "triggers"/"schedule"/"mode"     "local", or absent / not text; any other
//                                    text ("cloud") is not scheduled here
//   "triggers"/"schedule"/"cron"     non-empty text, kept exactly as written
//
// The cron grammar, per field ("*" alone is every value; otherwise a
// comma-separated list of parts, each trimmed): "N"; "A-B" (a missing or
// unreadable bound is 0 or the maximum); "R/S" where R is "*", "A-B" or "N"
// and the step S (unreadable: 1; 0 matches nothing) counts from the low end
// of R, so "*/3" in the month field is 3, 6, 9, 12 and "5/15" is 5 alone.
// Numbers are unsigned decimal with an optional "+". Names (MON, JAN), "?",
// "L", "W" and "#" are not supported; "*" inside a list matches nothing;
// nothing wraps around. Day of month and day of week (Sunday 0, 7 never
// occurs) are combined with AND like every other field.
//
// Log target: "app_lib::commands::agent::scheduler".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "ipc/project_registry.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::agent {

// The schedule of one agent file, or none when it is not scheduled locally.
std::optional<ScheduledAgent> scheduled_agent_from(const nlohmann::json& agent, const std::string& project_root);

// Every locally scheduled agent of the user's folder, then of the active
// project's, the project's only when approved in their current form
// (project_agent_approved, agent_files.hpp); every entry carries the active
// project's root (or "") as the folder its runs work in. Never fails;
// duplicates are kept.
std::vector<ScheduledAgent> load_scheduled_agents(ProjectState& project);
// The same with the application's ProjectState (none without it).
std::vector<ScheduledAgent> load_scheduled_agents_for_app(const AppHandle& app);

// Loads the schedules afresh and replaces the list: the number now
// scheduled. Runs in progress go on. Fails only with
// "reload_agent_schedules: lock failed: {}" (the old list stays).
Result<std::uint64_t> reload_agent_schedules(ProjectState& project, SchedulerState& scheduler);

// The calendar fields of a UTC instant, as the cron fields read them.
struct CronTime {
  std::uint32_t minute = 0;   // 0-59
  std::uint32_t hour = 0;     // 0-23
  std::uint32_t day = 1;      // 1-31
  std::uint32_t month = 1;    // 1-12
  std::uint32_t weekday = 0;  // Sunday 0 ... Saturday 6
};
CronTime cron_time_utc(std::chrono::system_clock::time_point time);

// True when the five fields of `expression` (split at runs of white space)
// all match `time` in UTC; any other number of fields never matches.
bool cron_matches(std::string_view expression, std::chrono::system_clock::time_point time);

// One field against a value; `max` is the field's largest value.
bool cron_field_matches(std::string_view field, std::uint32_t value, std::uint32_t max);

}  // namespace vorn::commands::agent
