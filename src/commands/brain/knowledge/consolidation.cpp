/*
 * Runs the brain's maintenance steps one after another as engine processes, either on demand or
 * from a repeating timer. The timer path goes from schedule_pass through the conditions in
 * consolidator_pass to consolidation_blocking on another thread; the direct path is
 * brain_consolidate_now. Both claim the consolidation_running flag before run_maintenance_sequence
 * and clear it afterwards, so two sequences do not overlap. While a step runs it is listed in
 * MaintenancePidState, where kill_tracked_maintenance_pids can find it.
 */
#include "commands/brain/knowledge/consolidation.hpp"

#include <ctime>
#include <filesystem>
#include <limits>
#include <thread>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "commands/brain/knowledge/capture.hpp"
#include "commands/brain/knowledge/step_runner.hpp"
#include "commands/brain/sidecar/command.hpp"
#include "commands/brain/sidecar/ops_status.hpp"
#include "platform/process/pinned_process.hpp"
#include "platform/process/tree_kill.hpp"

namespace vorn::commands::brain::knowledge {

namespace {

constexpr const char* T = MAINTENANCE_LOG_TARGET;
// A note is cut twice: to 400 bytes when the step's outcome is stored, and to 80 when a failed
// step is listed in the summary line.
constexpr std::size_t STEP_NOTE_MAX_BYTES = 400;
constexpr std::size_t SUMMARY_NOTE_MAX_BYTES = 80;

struct StepDef {
  const char* name;
  std::vector<std::string> args;
};

// Steps run in this order. The name is also the key in the pid map, the label in logs and summary,
// and what selects the longer-named limit for "dream", so renaming a step touches all of these.
const std::vector<StepDef>& steps() {
  static const std::vector<StepDef> table = {
      {"dream", {"dream"}},
      {"prune", {"prune", "--apply", "--policy", PRUNE_POLICY}},
      {"compress", {"compress"}},
      {"interlink", {"interlink"}},
      {"profile-update", {"profile-update"}},
  };
  return table;
}

// Copies the sample out under the lock, so callers can test and print one consistent reading
// without holding it.
SystemPressureSample pressure_sample(SystemPressureState& pressure) {
  auto lock = pressure.inner.lock_ignoring_poison();
  return lock->sample;
}

std::string pressure_text(const SystemPressureSample& s) {
  return fmt::format("{} (ram={}MB avail, cpu={:.0f}%)", pressure_level_name(s.level), s.available_ram_mb,
                     static_cast<double>(s.cpu_pct));
}

// The home folder whose .claude/projects the engine may read: USERPROFILE,
// else HOME; empty counts as none.
std::optional<std::string> claude_home(const EnvReader& env) {
  auto home = env("USERPROFILE");
  // A value that is not valid UTF-8 is passed over like an empty one, and HOME is tried instead.
  if (!home || home->empty() || !utf8_valid(*home)) home = env("HOME");
  if (!home || home->empty()) return std::nullopt;
  std::error_code ec;
  // The error-code form does not throw on a filesystem error; a folder that cannot be checked
  // counts as absent.
  if (!std::filesystem::exists(std::filesystem::path(*home) / ".claude" / "projects", ec)) return std::nullopt;
  return home;
}

// If the lock cannot be taken the step runs on untracked, and a later kill of the tracked steps
// will not reach it.
void pid_insert(MaintenancePidState& pids, const std::string& step, const platform::Child& child) {
  if (auto lock = pids.pids.lock()) (**lock)[step] = tracked_process(child);
}

void pid_remove(MaintenancePidState& pids, const std::string& step) {
  if (auto lock = pids.pids.lock()) (**lock).erase(step);
}

}  // namespace

// Fails only when the engine cannot be found. A step that fails is recorded in its outcome and the
// next one still runs; high pressure ends the sequence early with the outcomes so far, which still
// counts as a result.
Result<std::vector<MaintenanceStepOutcome>> run_maintenance_sequence(const std::string& brain_dir,
                                                                     MaintenancePidState& pids,
                                                                     SystemPressureState& pressure,
                                                                     const MaintenanceOptions& options) {
  auto bins = options.resolve_bins();
  if (!bins) return err(bins.error());
  std::vector<MaintenanceStepOutcome> outcomes;
  const auto home = claude_home(options.env);
  const auto& table = steps();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::string name = table[i].name;
    // The first step runs without this check. The timer path has tested the pressure just before,
    // while a direct request gets at least one step whatever the pressure is.
    if (i > 0) {
      const SystemPressureSample s = pressure_sample(pressure);
      if (s.level != PressureLevel::Normal) {
        const std::string prev = table[i - 1].name;
        VLOG_WARN(T,
                  "brain maintenance: stopping before step {} \u2014 system pressure is {} right after '{}' ran; this "
                  "is very likely '{}' itself driving the load, not a foreign process \u2014 deferring the remaining "
                  "steps to the next pass instead of piling more heavy work on",
                  i + 1, pressure_text(s), prev, prev);
        // The steps left out do not appear in the result, so stopping after a good "dream" is
        // later summarised as 1/1, not 1/5.
        return outcomes;
      }
    }
    const std::uint64_t secs = name == "dream" ? options.dream_secs : options.step_secs;
    StepRun run;
    run.command = sidecar::brain_command(*bins, brain_dir, table[i].args, sidecar::Telemetry::Off);
    run.command.env.emplace_back("VORNBRAIN_CLAUDE_BIN", std::string(NO_LLM_MARKER));
    // The folder is passed on as USERPROFILE even when it was found through HOME.
    if (home) run.command.env.emplace_back("USERPROFILE", *home);
    run.deadline_secs = secs;
    run.label = name;
    run.brain_dir = brain_dir;
    run.capture_output = true;
    run.log_target = T;
    run.timeout_warning = [](const std::string& l, std::uint64_t s, std::uint32_t pid) {
      return fmt::format("brain maintenance[{}]: timed out after {}s \u2014 killing pid={}", l, s, pid);
    };
    // The step is listed from its start to its end. The name is captured by value, but pids by
    // reference, so it must outlive the run.
    run.on_started = [&pids, name](const platform::Child& child) { pid_insert(pids, name, child); };
    run.on_ended = [&pids, name](std::uint32_t) { pid_remove(pids, name); };
    StepResult r = run_brain_step(std::move(run));

    MaintenanceStepOutcome outcome{name, {}, false};
    // The order of these tests matters: a step that never started has an error but no exit status,
    // and the status may be read only once both error cases are ruled out.
    if (!r.started) {
      outcome.note = fmt::format("spawn failed: {}", *r.error);
      VLOG_WARN(T, "brain maintenance[{}]: {} (continuing)", name, outcome.note);
    } else if (r.error) {
      outcome.note = fmt::format("wait failed: {}", *r.error);
      VLOG_WARN(T, "brain maintenance[{}]: {} (continuing)", name, outcome.note);
    } else if (r.status->success()) {
      VLOG_INFO(T, "brain maintenance[{}]: ok", name);
      sidecar::record_brain_op_idle(brain_dir);
      outcome.note = std::string(cut_utf8(sidecar::output_text(r.stdout_bytes), STEP_NOTE_MAX_BYTES));
      outcome.ok = true;
    } else {
      std::string note = sidecar::output_text(r.stderr_bytes);
      // A failing step that printed nothing to standard error is described by its exit status, so
      // that the note is not blank.
      if (note.empty()) note = fmt::format("exited {}", sidecar::exit_status_text(*r.status));
      VLOG_WARN(T, "brain maintenance[{}]: {} (continuing)", name, note);
      // Recorded for a step that ran and exited, whether it succeeded or not, but not when
      // starting or waiting failed.
      sidecar::record_brain_op_idle(brain_dir);
      outcome.note = std::string(cut_utf8(note, STEP_NOTE_MAX_BYTES));
    }
    outcomes.push_back(outcome);
    // The callback runs on this thread and gets the stored outcome, so the next step waits until
    // it returns.
    if (options.after_step) options.after_step(outcomes.back());
  }
  return outcomes;
}

// Also writes the summary to the log, which is why consolidation_blocking can drop the returned
// text. A good "dream" and a "prune" with the note "disk full" give "1/2 steps ok (dream=ok,
// prune=failed (disk full))".
std::string summarize_maintenance_steps(const std::vector<MaintenanceStepOutcome>& outcomes) {
  std::size_t ok = 0;
  std::string items;
  for (const auto& o : outcomes) {
    if (!items.empty()) items += ", ";
    if (o.ok) {
      ++ok;
      items += o.step + "=ok";
    } else {
      items += fmt::format("{}=failed ({})", o.step, cut_utf8(o.note, SUMMARY_NOTE_MAX_BYTES));
    }
  }
  VLOG_INFO(T, "brain maintenance: {}/{} steps ok ({})", ok, outcomes.size(), items);
  return fmt::format("Consolidation complete: {}/{} steps ok ({})", ok, outcomes.size(), items);
}

void defer_next_consolidation(BrainActivity& activity, std::int64_t now_unix_secs) {
  // A clock before the epoch counts as 0, as converting a negative value would give a huge time.
  const std::uint64_t now = now_unix_secs > 0 ? static_cast<std::uint64_t>(now_unix_secs) : 0;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The sum stops at the largest value instead of wrapping, because a wrapped time would lie in
  // the past and allow a run at once.
  activity.consolidation_not_before.store(now > max - CONSOLIDATION_INTERVAL_SECS ? max : now + CONSOLIDATION_INTERVAL_SECS);
  VLOG_INFO(T, "brain maintenance: next background consolidation deferred by a fresh seed (+{}s)",
            CONSOLIDATION_INTERVAL_SECS);
}

void defer_next_consolidation(BrainActivity& activity) {
  defer_next_consolidation(activity, static_cast<std::int64_t>(std::time(nullptr)));
}

std::uint64_t normal_pressure_idle_minutes(SystemPressureState& pressure, std::chrono::steady_clock::time_point now) {
  std::optional<std::chrono::steady_clock::time_point> last;
  {
    auto lock = pressure.inner.lock_ignoring_poison();
    last = lock->last_not_normal;
  }
  // Pressure that was never seen above Normal counts as endless idle time, so this condition alone
  // never blocks a daytime run.
  if (!last) return std::numeric_limits<std::uint64_t>::max();
  // A reading at or after the given time means no idle time; without this test the negative
  // difference would turn into a huge unsigned one.
  if (now <= *last) return 0;
  // Whole minutes only, rounded down: 119 seconds count as 1.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *last).count()) / 60;
}

void kill_tracked_maintenance_pids(MaintenancePidState& pids) {
  // Each entry's pin, shared out of the lock: the kill reaches the step it
  // pinned and nothing else, even once that step has ended and its pid went
  // to another process.
  std::vector<std::pair<std::uint32_t, std::shared_ptr<const platform::PinnedProcess>>> steps;
  {
    auto lock = pids.pids.lock();
    if (!lock) {
      VLOG_WARN(T, "kill_tracked_maintenance_pids: lock failed: {}", lock.error());
      return;
    }
    // Only copies are made under the lock. The kills happen after its release, so that a step
    // ending meanwhile can still take itself off the list.
    for (const auto& [step, tracked] : **lock) steps.emplace_back(tracked.pid, tracked.process);
  }
  for (const auto& [pid, step] : steps) {
    VLOG_INFO(T, "kill_tracked_maintenance_pids: tree-killing pid={}", pid);
    // An entry without a pin is skipped rather than killed by its bare pid, which could belong to
    // another process by now.
    if (step) step->kill_tree_with_remains();
  }
}

// Runs on the caller's thread until the sequence ends, without looking at the time of day or the
// deferral. Being skipped is answered as ordinary text, not as an error.
Result<std::string> brain_consolidate_now(BrainActivity& activity, ProjectState& project, MaintenancePidState& pids,
                                          SystemPressureState& pressure, const MaintenanceOptions& options) {
  if (activity.seed_in_progress.load()) {
    return std::string("a history-import seed is in progress \u2014 consolidation skipped");
  }
  bool expected = false;
  // Test and claim are one atomic step, so of two simultaneous callers just one goes on.
  if (!activity.consolidation_running.compare_exchange_strong(expected, true)) {
    return std::string("consolidation already running \u2014 skipped");
  }
  auto outcomes = run_maintenance_sequence(config::active_brain_dir(project), pids, pressure, options);
  // Cleared before the result is looked at, so the error return releases the flag too; left set,
  // it would make every later run skip.
  activity.consolidation_running.exchange(false);
  if (!outcomes) return err(outcomes.error());
  return summarize_maintenance_steps(*outcomes);
}

// The caller must already have claimed consolidation_running; this function does not test it and
// clears it at the end. Nobody waits for the result, so errors go to the log.
void consolidation_blocking(BrainActivity& activity, const std::string& brain_dir, MaintenancePidState& pids,
                            SystemPressureState& pressure, const MaintenanceOptions& options) {
  auto outcomes = run_maintenance_sequence(brain_dir, pids, pressure, options);
  if (!outcomes) {
    VLOG_WARN(T, "brain_consolidator: {}", outcomes.error());
  } else {
    summarize_maintenance_steps(*outcomes);
  }
  activity.consolidation_running.exchange(false);
}

// Leaves current_brain unassigned here; when that member is empty, consolidator_pass uses the
// brain folder it was given.
ConsolidatorEnv ConsolidatorEnv::real() {
  ConsolidatorEnv env;
  env.now_unix_secs = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  env.local_hour = [] {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&t, &local);
    return local.tm_hour;
  };
  env.steady_now = [] { return std::chrono::steady_clock::now(); };
  // The sequence can block for long, so it goes to the runtime's blocking threads and the pass
  // returns at once.
  env.spawn_job = [](std::function<void()> job) { runtime().spawn_blocking(std::move(job)); };
  return env;
}

// Checks the conditions one by one and starts a job only if all hold. A skipped pass normally just
// waits for the next tick; only a running seed also pushes the earliest start back by a full
// interval.
void consolidator_pass(const std::string& brain_dir, const ConsolidatorStates& states, const ConsolidatorEnv& env) {
  const std::int64_t now = env.now_unix_secs();
  const std::uint64_t now_secs = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  BrainActivity& activity = *states.activity;
  if (now_secs < activity.consolidation_not_before.load()) return;
  if (activity.seed_in_progress.load()) {
    VLOG_INFO(T, "brain_consolidator: a history-import seed is in progress \u2014 deferring this pass");
    defer_next_consolidation(activity, now);
    return;
  }
  const SystemPressureSample s = pressure_sample(*states.pressure);
  if (s.level != PressureLevel::Normal) {
    VLOG_INFO(T, "brain_consolidator: skipped this pass \u2014 system pressure is {}", pressure_text(s));
    return;
  }
  if (states.missions->active.load()) {
    VLOG_INFO(T, "brain_consolidator: skipped this pass \u2014 a user mission is active");
    return;
  }
  const int hour = env.local_hour();
  // The window spans midnight, hence "or": hours 22, 23 and 0 to 7 are night, and 8 is already
  // day.
  const bool night = hour >= 22 || hour < 8;
  const std::uint64_t idle = normal_pressure_idle_minutes(*states.pressure, env.steady_now());
  // Idle time matters only by day; at night Normal pressure and no active mission are enough.
  if (!night && idle < CONSOLIDATION_IDLE_MINUTES_NEEDED) {
    VLOG_INFO(T,
              "brain_consolidator: skipped this pass \u2014 outside the 22:00-08:00 night window and only {} min of "
              "Normal-pressure idle (need {}+)",
              idle, CONSOLIDATION_IDLE_MINUTES_NEEDED);
    return;
  }
  bool expected = false;
  // Claimed last, so that no skipped pass leaves the flag set. From here on the job is responsible
  // for clearing it.
  if (!activity.consolidation_running.compare_exchange_strong(expected, true)) {
    VLOG_INFO(T, "brain_consolidator: skipped (another run in progress)");
    return;
  }
  // Asked anew for each run, so that a brain activated since the timer began is the one
  // maintained.
  std::string brain = env.current_brain ? env.current_brain() : brain_dir;
  // The job holds its own copies of the state handles, the options and the path, because it goes
  // on after this pass has returned.
  env.spawn_job([brain = std::move(brain), pids = states.pids, pressure = states.pressure,
                 activity = states.activity, options = env.maintenance] {
    consolidation_blocking(*activity, brain, *pids, *pressure, options);
  });
}

namespace {

// A one-shot timer that sets itself again after each pass. Passes therefore never overlap, and the
// interval counts from the end of one pass to the start of the next.
void schedule_pass(std::string brain_dir, ConsolidatorStates states, std::shared_ptr<const ConsolidatorEnv> env,
                   std::chrono::milliseconds interval) {
  runtime().run_after(interval, [brain_dir, states, env, interval] {
    consolidator_pass(brain_dir, states, *env);
    schedule_pass(brain_dir, states, env, interval);
  });
}

}  // namespace

// Returns at once, and the first pass comes one interval later. The environment is moved into a
// shared constant object so that each new timer shares it instead of copying its callbacks.
void spawn_brain_consolidator(const std::string& brain_dir, ConsolidatorStates states, ConsolidatorEnv env,
                              std::chrono::milliseconds interval) {
  schedule_pass(brain_dir, std::move(states), std::make_shared<const ConsolidatorEnv>(std::move(env)), interval);
}

}  // namespace vorn::commands::brain::knowledge
