/*
 * Fires due agents from a repeating tick and carries each run to its report. A loop that rearms
 * itself calls the tick, which copies the schedule, picks the agents whose cron fits, takes a
 * mission slot and a running-set entry for each, announces the run and hands a job to a thread.
 * That thread starts the tool, follows its output while keeping the last assistant text, and sends
 * the done event. The job carries the guard that owns the entry and the slot, so both are given
 * back however the run ends, or when its thread cannot start.
 */
#include "commands/agent/scheduler_run.hpp"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"
#include "base/text/debug_quoted.hpp"
#include "base/text/json_nesting.hpp"
#include "base/text/white_space.hpp"
#include "commands/agent/extra_roots.hpp"
#include "commands/agent/lifecycle.hpp"
#include "commands/agent/scheduler.hpp"
#include "commands/agent/stream.hpp"
#include "platform/process/path_search.hpp"

namespace vorn::commands::agent {

namespace {

constexpr const char* TARGET = "app_lib::commands::agent::scheduler_run";
// Used only in the text of an interrupted run. The deadline that is enforced comes from the job's
// limits, so a change there has to be repeated here.
constexpr int DEADLINE_HOURS_SHOWN = 6;
constexpr const char* SKIP_PERMISSIONS_FLAG = "--dangerously-skip-permissions";

using nlohmann::json;
using SystemClock = std::chrono::system_clock;

// The end payload of a run: keys in byte order.
void send_done(const AppHandle& app, const std::string& done_event, std::int32_t exit_code, std::string result) {
  app.emit(done_event, json{{"exit_code", exit_code}, {"result", std::move(result)}, {"routine", true}});
}

// The line is built whole and written by one call, then flushed, so it is out before the tool
// starts.
void write_audit_line(const ScheduledRunJob& job) {
  std::string line = fmt::format(
      "[vorn][AUDIT] scheduler: agent '{}' (id={}) running with --dangerously-skip-permissions "
      "(permission_mode=Some({})). This was explicitly configured in the agent JSON (permissionMode field).\n",
      job.agent_name, job.run_id, debug_quoted(job.permission_mode.value_or(std::string())));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Steps 2 to 13 of a run; a failure escapes only after the run let go of
// everything it held (the tool's tree, its registration, the running entry
// and the slot).
void run_to_end(ScheduledRunJob job) {
  // Declared first, so it goes last: the id leaves the running set, then the
  // slot is given back.
  std::optional<ScheduledRunGuard> guard = std::move(job.guard);

  const std::string flag = permission_mode_cli_flag(job.permission_mode);
  // The resulting flag decides, not the mode's text, so any mode that maps to this flag leaves an
  // audit line.
  if (flag == SKIP_PERMISSIONS_FLAG) write_audit_line(job);

  // Registered under the run id, not the agent id: that is the key a kill request has to name.
  // Being declared after the guard, it is destroyed before it, so the agent counts as running
  // until the tool is let go.
  ToolRun run(job.pids, job.run_id);
  platform::SpawnOptions options;
  options.argv.push_back(platform::resolve_executable_on_path("claude"));
  auto args = scheduled_run_args(job.model, flag);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  if (!job.project_root.empty()) options.cwd = job.project_root;
  if (auto started = run.start(std::move(options)); !started) {
    // A tool that did not start is reported by the error event alone; no done event follows.
    job.app.emit(job.error_event, json(fmt::format("scheduler spawn '{}' failed: {}", job.agent_name, started.error())));
    return;
  }

  std::string kept;
  // Blocks this thread until the run is over. The first callback sees each output line; the second
  // only logs the overrun deadline.
  const ToolRunEnd end = run.follow(
      std::move(job.prompt), job.limits, [&](const std::string& line) { track_last_assistant_text(kept, line); },
      [&](int pid) {
        VLOG_WARN(TARGET, "Scheduler: agent '{}' (id={}) exceeded the {}s hard deadline \u2014 tree-killing pid {}",
                  job.agent_name, job.run_id,
                  std::chrono::duration_cast<std::chrono::seconds>(job.limits.deadline).count(), pid);
      });

  std::string result;
  // A timeout wins over text already kept, so a partial answer is not shown as the result. Without
  // a timeout, the last assistant text is used, and a fixed sentence stands in when there was
  // none.
  if (end.timed_out) {
    result = fmt::format("Routine interrompue (delai de {}h depasse, agent {})", DEADLINE_HOURS_SHOWN, job.agent_name);
  } else if (!kept.empty()) {
    result = std::move(kept);
  } else {
    result = fmt::format("Routine terminee (agent {})", job.agent_name);
  }
  // Sent while the guard is still held, so a listener can get this event shortly before the agent
  // leaves the running set. A non-zero exit of the tool shows only in exit_code.
  send_done(job.app, job.done_event, end.exit_code, std::move(result));
}

}  // namespace

// ---- the running set's guard ---------------------------------------------------

ScheduledRunGuard::ScheduledRunGuard(std::string agent_id, std::shared_ptr<RunningAgents> running,
                                     std::shared_ptr<AgentMissionSlots> slots, std::optional<limits::SlotGuard> slot)
    : agent_id_(std::move(agent_id)),
      running_(std::move(running)),
      slots_(std::move(slots)),
      slot_(std::move(slot)) {}

// The pointer test lets a guard without a set, such as one that was moved from, pass without
// erasing the id its successor now holds.
ScheduledRunGuard::~ScheduledRunGuard() {
  if (running_) {
    if (auto lock = running_->ids.lock()) {
      (*lock)->erase(agent_id_);
    } else {
      VLOG_WARN(TARGET, "ScheduledRunGuard: running_agents lock poisoned \u2014 could not clear '{}': {}", agent_id_,
                lock.error());
    }
  }
  // Given back after the id is cleared, and also when the set's lock failed, so a poisoned set
  // does not cost a slot.
  slot_.reset();
}

// ---- texts of a run --------------------------------------------------------------

std::string scheduled_run_id(std::string_view agent_name, SystemClock::time_point fired_at) {
  // Fractions are dropped: agent "nightly" fired 1700000000.9 s after the epoch gets
  // "sched-nightly-1700000000".
  const auto secs = std::chrono::floor<std::chrono::seconds>(fired_at).time_since_epoch().count();
  return fmt::format("sched-{}-{}", agent_name, static_cast<std::int64_t>(secs));
}

std::string rfc3339_utc(SystemClock::time_point time) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(time);
  // Flooring to the day keeps the time of day from going negative for instants before 1970.
  const auto day = floor<days>(ns);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> clock{ns - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto frac = clock.subseconds().count();
  // The shortest of three, six or nine digits that loses nothing is used: 500000000 ns gives
  // ".500", 1500000 ns gives ".001500", 123456789 ns gives all nine, and a whole second gives no
  // fraction.
  if (frac != 0) {
    if (frac % 1000000 == 0) {
      out += fmt::format(".{:03}", frac / 1000000);
    } else if (frac % 1000 == 0) {
      out += fmt::format(".{:06}", frac / 1000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  out += "+00:00";
  return out;
}

std::string scheduled_run_prompt(std::string_view agent_name, std::string_view system_prompt) {
  return fmt::format("[Routine planifiee]\n\nAgent: {}\n\n{}\n\nDo the task. Be autonomous.", agent_name, system_prompt);
}

// Any other tier, even an empty one, becomes "sonnet". Text from an agent file therefore never
// reaches the command line as a model, and needs no check for a leading '-'.
std::string scheduled_run_model(std::string_view model_tier) {
  if (model_tier == "opus") return "opus";
  if (model_tier == "haiku") return "haiku";
  return "sonnet";
}

std::vector<std::string> scheduled_run_args(std::string_view model, std::string_view permission_flag) {
  // The prompt is not among the arguments; run_to_end hands it to follow. The stream-json format
  // is what track_last_assistant_text relies on, as it parses each line by itself.
  std::vector<std::string> args{"-p", "--model", std::string(model), "--output-format", "stream-json", "--verbose"};
  auto permission = permission_flag_args(permission_flag);
  args.insert(args.end(), permission.begin(), permission.end());
  return args;
}

// Lines that are blank, nested too deeply or not JSON leave `kept` as it was. Each non-empty text
// block replaces the one before, so the last block of the last such message remains.
void track_last_assistant_text(std::string& kept, std::string_view line) {
  std::string_view trimmed = trim_white_space(line);
  // The nesting is measured on the raw text, so a line that is too deep is dropped before a JSON
  // tree is built from it.
  if (trimmed.empty() || json_nests_deeper_than(trimmed)) return;
  json value = json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return;
  for (auto& text : assistant_text_blocks(value))
    if (!text.empty()) kept = std::move(text);
}

// ---- the run -----------------------------------------------------------------------

void run_scheduled_agent(ScheduledRunJob job) {
  // Copied before the job is moved away, because the handler below still needs them once the job
  // is gone.
  const AppHandle app = job.app;
  const std::string agent_name = job.agent_name;
  const std::string run_id = job.run_id;
  const std::string done_event = job.done_event;
  const std::string error_event = job.error_event;
  try {
    run_to_end(std::move(job));
  } catch (...) {
    const std::string text = panic_payload_text(panic_info_from(std::current_exception()));
    const std::string line = fmt::format("Scheduler: agent '{}' (id={}) mission thread panicked: {}", agent_name,
                                         run_id, text);
    VLOG_ERROR(TARGET, "{}", line);
    // The registration, the running entry and the slot went on the way out.
    try {
      // Done goes before error, the order missions use as well, with -1 since there is no exit
      // code to report.
      send_done(app, done_event, -1, fmt::format("Routine interrompue (panic du thread : {})", text));
      app.emit(error_event, json(line));
    } catch (...) {
      // A view that cannot take the report has nobody to tell.
    }
  }
}

void scheduled_run_thread(ScheduledRunJob job) { run_scheduled_agent(std::move(job)); }

// ---- the tick ----------------------------------------------------------------------

SchedulerTick::SchedulerTick(AppHandle app, std::shared_ptr<SchedulerState> schedule,
                             std::shared_ptr<AgentPidState> pids, MissionLimits run_limits)
    : app_(std::move(app)),
      schedule_(std::move(schedule)),
      pids_(std::move(pids)),
      run_limits_(run_limits),
      slots_(agent_mission_slots(app_)) {}

// Calls must not overlap: last_minute_ is used without a lock, and the running check and the
// insertion below take the set's lock separately.
void SchedulerTick::tick(SystemClock::time_point now) {
  const std::uint32_t minute = cron_time_utc(now).minute;
  // Several ticks within one minute fire agents once. The minute is marked before any work, so a
  // tick that fails later is not repeated in that minute.
  if (last_minute_ == minute) return;
  last_minute_ = minute;

  std::vector<ScheduledAgent> agents;
  {
    auto lock = schedule_->agents.lock();
    if (!lock) return;  // this minute is skipped
    // Working on a copy frees the lock before any run is started, so a reload does not wait for
    // the loop below.
    agents = **lock;
  }
  for (const auto& agent : agents) {
    if (!cron_matches(agent.cron, now)) continue;
    // Also stops a second list entry with the same id from firing while the first one's run is
    // active, since loading keeps duplicates.
    if (running_->ids.lock_ignoring_poison()->contains(agent.id)) {
      VLOG_INFO(TARGET, "Scheduler: skipping agent '{}' (id={}) \u2014 previous run still active", agent.name,
                agent.id);
      continue;
    }
    // Taken without waiting, so a full limiter costs this agent its turn and does not hold up the
    // rest.
    auto slot = slots_->limiter.try_acquire();
    if (!slot) {
      VLOG_WARN(TARGET, "Scheduler: skipping agent '{}' (id={}) \u2014 mission limit reached ({} concurrent missions "
                        "active)",
                agent.name, agent.id, slots_->limiter.max());
      continue;
    }
    running_->ids.lock_ignoring_poison()->insert(agent.id);
    // Made right after the insertion so that whatever throws from here on, such as an event that
    // cannot be sent, still clears the id and frees the slot.
    ScheduledRunGuard guard(agent.id, running_, slots_, std::move(slot));
    VLOG_INFO(TARGET, "Scheduler: firing agent '{}' (cron: {})", agent.name, agent.cron);

    ScheduledRunJob job;
    job.app = app_;
    job.run_id = scheduled_run_id(agent.name, now);
    job.done_event = fmt::format("agent://done/{}", job.run_id);
    job.error_event = fmt::format("agent://error/{}", job.run_id);
    job.agent_name = agent.name;
    job.guard.emplace(std::move(guard));
    job.model = scheduled_run_model(agent.model_tier);
    job.project_root = agent.project_root;
    job.prompt = scheduled_run_prompt(agent.name, agent.system_prompt);
    job.permission_mode = agent.permission_mode;
    job.pids = pids_;
    job.limits = run_limits_;

    // Both announcements go out before the thread starts, so they precede the run's own done or
    // error event.
    app_.emit(step_event_name(job.run_id),
              json{{"kind", "system"},
                   {"name", "scheduler"},
                   {"summary", fmt::format("Routine planifiee \u2014 agent {}", agent.name)}});
    // The missionId lets a listener follow this run by its step, done and error events.
    app_.emit("agent://scheduled-run", json{{"agentId", agent.id},
                                            {"agentName", agent.name},
                                            {"missionId", job.run_id},
                                            {"scheduledAt", rfc3339_utc(now)}});

    // A thread that cannot be made takes the job with it: the guard gives
    // the id and the slot back, and the tick goes on.
    try {
      agent_run_threads().start(
          "agent-scheduled", [job = std::move(job)](std::stop_token) mutable { scheduled_run_thread(std::move(job)); });
    } catch (const std::system_error& e) {
      VLOG_ERROR(TARGET, "Scheduler: could not start the run of agent '{}' (id={}): {}", agent.name, agent.id,
                 e.what());
    }
  }
}

namespace {

// The loop: each tick runs on a worker of the runtime and arms the next one.
struct TickLoop : std::enable_shared_from_this<TickLoop> {
  TickLoop(SchedulerTick t, SchedulerTiming timing) : tick(std::move(t)), timing(std::move(timing)) {}

  void arm() {
    // The queued task holds the loop by shared pointer. After spawn_scheduler_tick returns, this
    // is what keeps the loop alive.
    runtime().run_after(timing.interval, [self = shared_from_this()] {
      // A tick that fails (an event the interface cannot take) costs its
      // minute, never the loop.
      try {
        self->tick.tick(self->timing.now());
      } catch (const std::exception& e) {
        VLOG_ERROR(TARGET, "Scheduler: tick failed: {}", e.what());
      } catch (...) {
        VLOG_ERROR(TARGET, "Scheduler: tick failed");
      }
      // Armed only after the tick has returned, so ticks of this loop never overlap and the
      // interval counts from the end of one tick.
      self->arm();
    });
  }

  SchedulerTick tick;
  SchedulerTiming timing;
};

}  // namespace

void spawn_scheduler_tick(const AppHandle& app, std::shared_ptr<SchedulerState> schedule,
                          std::shared_ptr<AgentPidState> pids, SchedulerTiming timing) {
  // std::move is only a cast here and make_shared takes references, so run_limits is read before
  // `timing` is moved from, whichever argument is evaluated first.
  auto loop = std::make_shared<TickLoop>(SchedulerTick(app, std::move(schedule), std::move(pids), timing.run_limits),
                                         std::move(timing));
  // Needs the shared pointer made above, as shared_from_this throws without an owner. The first
  // tick comes one interval later, not at once.
  loop->arm();
}

void spawn_scheduler_tick_for_app(const AppHandle& app, SchedulerTiming timing) {
  auto schedule = app.try_state<SchedulerState>();
  auto pids = app.try_state<AgentPidState>();
  // Without both states no loop is started, and the caller is not told.
  if (!schedule || !pids) return;
  spawn_scheduler_tick(app, std::move(schedule), std::move(pids), std::move(timing));
}

}  // namespace vorn::commands::agent
