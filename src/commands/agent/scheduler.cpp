/*
 * Decides which agents run on a schedule and whether a cron expression fits an instant. Loading
 * visits the user's folder and then the active project's, turns each agent file into a
 * ScheduledAgent or drops it, and holds project files back until they are approved; a reload swaps
 * the finished list into SchedulerState under its lock. Matching keeps no state: cron_matches
 * splits the expression, takes the UTC calendar fields and hands each pair to cron_field_matches,
 * which tries the comma-separated parts in turn.
 */
#include "commands/agent/scheduler.hpp"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text/white_space.hpp"
#include "commands/agent/agent_files.hpp"
#include "commands/agent/json_read.hpp"

namespace vorn::commands::agent {

namespace {

constexpr const char* TARGET = "app_lib::commands::agent::scheduler";

using nlohmann::json;
using json_read::member;
using json_read::text_member;

// Treats an empty text like a missing one. The pointer leads into `v`, so it is good only while
// that JSON value lives.
const std::string* non_empty_text(const json& v, const char* key) {
  const std::string* t = text_member(v, key);
  return t && !t->empty() ? t : nullptr;
}

// An unsigned 32-bit decimal: an optional "+", then one or more ASCII digits
// and nothing else.
std::optional<std::uint32_t> read_number(std::string_view text) {
  // One sign at most is dropped: "+5" reads as 5, "+" is left empty and "++5" fails the digit
  // test.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 4294967296 is one past the largest value and counts as
  // unreadable.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "A-B" split at its first "-": A (unreadable: 0) and B (unreadable: max).
std::pair<std::uint32_t, std::uint32_t> read_range(std::string_view text, std::uint32_t max) {
  // Callers pass only text that holds a '-'. "10-" gives 10 to max, "-5" gives 0 to 5, and "1-2-3"
  // gives 1 to max because "2-3" is no number.
  auto dash = text.find('-');
  return {read_number(text.substr(0, dash)).value_or(0), read_number(text.substr(dash + 1)).value_or(max)};
}

bool cron_part_matches(std::string_view part, std::uint32_t value, std::uint32_t max) {
  // The slash is looked for before the dash, since "10-30/5" holds both and its range belongs to
  // the step form.
  if (auto slash = part.find('/'); slash != std::string_view::npos) {
    std::uint32_t step = read_number(part.substr(slash + 1)).value_or(1);
    // Has to come before the remainder below, which would otherwise divide by zero.
    if (step == 0) return false;
    std::string_view range = part.substr(0, slash);
    std::uint32_t low = 0;
    std::uint32_t high = max;
    if (range == "*") {
      // every value, counted from 0
    } else if (range.find('-') != std::string_view::npos) {
      std::tie(low, high) = read_range(range, max);
    } else {
      low = high = read_number(range).value_or(0);
    }
    // The bounds are tested first so that the unsigned subtraction cannot wrap. With "10-30/5", 20
    // matches (10 % 5 is 0) and 12 does not (2 % 5 is 2).
    return low <= value && value <= high && (value - low) % step == 0;
  }
  if (part.find('-') != std::string_view::npos) {
    auto [low, high] = read_range(part, max);
    // A reversed range such as "50-10" matches nothing.
    return low <= value && value <= high;
  }
  auto n = read_number(part);
  return n && *n == value;
}

}  // namespace

std::optional<ScheduledAgent> scheduled_agent_from(const json& agent, const std::string& project_root) {
  const json* triggers = member(agent, "triggers");
  const json* schedule = triggers ? member(*triggers, "schedule") : nullptr;
  if (!schedule) return std::nullopt;
  const json* enabled = member(*schedule, "enabled");
  if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) return std::nullopt;
  if (const std::string* mode = text_member(*schedule, "mode"); mode && *mode != "local") return std::nullopt;
  const std::string* cron = non_empty_text(*schedule, "cron");
  const std::string* id = non_empty_text(agent, "id");
  const std::string* name = non_empty_text(agent, "name");
  // The cron text is only required to be non-empty. One with the wrong number of fields is still
  // listed and counted, but cron_matches turns it down at every tick.
  if (!cron || !id || !name) return std::nullopt;

  ScheduledAgent out;
  out.id = *id;
  out.name = *name;
  out.cron = *cron;
  if (const std::string* prompt = text_member(agent, "systemPrompt")) out.system_prompt = *prompt;
  const std::string* tier = text_member(agent, "modelTier");
  out.model_tier = tier ? *tier : std::string("sonnet");
  out.project_root = project_root;
  if (const std::string* permission = text_member(agent, "permissionMode")) out.permission_mode = *permission;
  return out;
}

std::vector<ScheduledAgent> load_scheduled_agents(ProjectState& project) {
  std::string root;
  // When the lock fails the root stays empty and loading goes on, so the agents are listed with no
  // project folder.
  if (auto lock = project.root.lock()) root = **lock;

  // The user's folder must stay at index 0: the loop below tells project files, which need
  // approval, by their index.
  std::vector<std::filesystem::path> folders{user_agents_dir()};
  if (auto dir = project_agents_dir(project)) folders.push_back(*dir);

  std::vector<ScheduledAgent> agents;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const bool from_project = i > 0;
    (void)visit_agent_files(folders[i], [&](const std::filesystem::path& file, std::string_view bytes, const json& agent) {
      auto scheduled = scheduled_agent_from(agent, root);
      if (!scheduled) return true;
      // A project's agent came with its repository: it fires only once the
      // user approved this very content (and the permission mode it asks).
      if (from_project && !project_agent_approved(file, bytes, agent)) {
        VLOG_INFO(TARGET,
                  "load_scheduled_agents: project agent '{}' ({}) is not approved in its current form \u2014 not "
                  "scheduled",
                  scheduled->name, file.string());
        return true;
      }
      agents.push_back(std::move(*scheduled));
      return true;
    });
  }
  VLOG_INFO(TARGET, "load_scheduled_agents: {} local-scheduled agents found", agents.size());
  return agents;
}

std::vector<ScheduledAgent> load_scheduled_agents_for_app(const AppHandle& app) {
  auto project = app.try_state<ProjectState>();
  if (!project) return {};
  return load_scheduled_agents(*project);
}

Result<std::uint64_t> reload_agent_schedules(ProjectState& project, SchedulerState& scheduler) {
  // Read outside the scheduler's lock: a slow folder never holds up the tick.
  std::vector<ScheduledAgent> agents = load_scheduled_agents(project);
  auto lock = scheduler.agents.lock();
  if (!lock) return err("reload_agent_schedules: lock failed: " + lock.error());
  **lock = std::move(agents);
  // Counted from the stored list while the lock is held, because `agents` has been moved from.
  const std::uint64_t count = (*lock)->size();
  VLOG_INFO(TARGET, "reload_agent_schedules: {} local-scheduled agents active", count);
  return count;
}

CronTime cron_time_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Everything derives from the UTC midnight at or before the instant. 90000 s after the epoch,
  // the day is 2 January 1970 and 3600 s remain: minute 0, hour 1, day 2, month 1, weekday 5
  // (Friday).
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<system_clock::duration> clock{time - day};
  CronTime t;
  t.minute = static_cast<std::uint32_t>(clock.minutes().count());
  t.hour = static_cast<std::uint32_t>(clock.hours().count());
  t.day = static_cast<unsigned>(date.day());
  t.month = static_cast<unsigned>(date.month());
  t.weekday = weekday{day}.c_encoding();
  return t;
}

bool cron_matches(std::string_view expression, std::chrono::system_clock::time_point time) {
  auto fields = split_white_space(expression);
  if (fields.size() != 5) return false;
  const CronTime t = cron_time_utc(time);
  return cron_field_matches(fields[0], t.minute, 59) && cron_field_matches(fields[1], t.hour, 23) &&
         cron_field_matches(fields[2], t.day, 31) && cron_field_matches(fields[3], t.month, 12) &&
         cron_field_matches(fields[4], t.weekday, 6);
}

bool cron_field_matches(std::string_view field, std::uint32_t value, std::uint32_t max) {
  // Caught before the split, because cron_part_matches takes a lone "*" for an unreadable number
  // and matches nothing.
  if (field == "*") return true;
  std::size_t start = 0;
  for (;;) {
    auto comma = field.find(',', start);
    // Without a further comma, npos - start is longer than what is left and substr cuts it to the
    // end. A trailing comma yields an empty part, which matches nothing.
    std::string_view part = trim_white_space(field.substr(start, comma - start));
    if (cron_part_matches(part, value, max)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

}  // namespace vorn::commands::agent
