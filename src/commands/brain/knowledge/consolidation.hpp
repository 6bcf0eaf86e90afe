#pragma once
// Background consolidation: the engine's maintenance sequence without a
// language model ("dream", "prune", "compress", "interlink",
// "profile-update", each a child with a deadline), run by the consolidator
// loop at most once per 30-minute pass when the machine is quiet, or on
// request by brain_consolidate_now. Before each step after the first the
// pressure is looked at again and the sequence stops unless it is Normal.
// Running children are kept in MaintenancePidState, so the exit clean-up can
// end them with their trees.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "commands/brain/activity_state.hpp"
#include "base/result.hpp"
#include "commands/brain/config/bin_resolve.hpp"
#include "ipc/project_registry.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::brain::knowledge {

inline constexpr const char* MAINTENANCE_LOG_TARGET = "app_lib::commands::brain::maintenance";
inline constexpr std::uint64_t CONSOLIDATION_INTERVAL_SECS = 1800;
inline constexpr std::uint64_t CONSOLIDATION_BOOT_DEFERRAL_SECS = 90;
inline constexpr std::uint64_t CONSOLIDATION_IDLE_MINUTES_NEEDED = 30;
inline constexpr const char* NO_LLM_MARKER = "_vornbrain_no_llm_";
inline constexpr const char* PRUNE_POLICY = "claude-mem-observer,placeholder-noise,session-dream,backup-dirs";

// The flags of the seed and of the sequence, and the time before which a
// background pass does nothing, are the application's BrainActivity
// (commands/brain/activity_state.hpp).

struct MaintenanceStepOutcome {
  std::string step;
  std::string note;
  bool ok = false;
};

// What a sequence run can be given besides its states (tests shorten the
// deadlines and look in after each step).
struct MaintenanceOptions {
  std::function<Result<config::BrainBins>()> resolve_bins = [] { return config::resolve_brain_bins(); };
  std::uint64_t dream_secs = 600;
  std::uint64_t step_secs = 180;
  EnvReader env = real_env;
  std::function<void(const MaintenanceStepOutcome&)> after_step;
};

// The outcomes of the steps that ran, in order, or the engine locator's error.
Result<std::vector<MaintenanceStepOutcome>> run_maintenance_sequence(const std::string& brain_dir,
                                                                     MaintenancePidState& pids,
                                                                     SystemPressureState& pressure,
                                                                     const MaintenanceOptions& options = {});

// Logs the outcomes and answers "Consolidation complete: {}/{} steps ok ({})".
std::string summarize_maintenance_steps(const std::vector<MaintenanceStepOutcome>& outcomes);

// `consolidation_not_before` becomes now + 1800 s.
void defer_next_consolidation(BrainActivity& activity, std::int64_t now_unix_secs);
void defer_next_consolidation(BrainActivity& activity);

// Whole minutes since the pressure was last other than Normal; the largest
// value when it never was.
std::uint64_t normal_pressure_idle_minutes(SystemPressureState& pressure,
                                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Tree-kills every child still registered (the exit clean-up).
void kill_tracked_maintenance_pids(MaintenancePidState& pids);

// The IPC command's body: the active brain's sequence, now.
Result<std::string> brain_consolidate_now(BrainActivity& activity, ProjectState& project, MaintenancePidState& pids,
                                          SystemPressureState& pressure, const MaintenanceOptions& options = {});

// The consolidator's view of time, and where its job runs (tests inject both).
struct ConsolidatorEnv {
  std::function<std::int64_t()> now_unix_secs;
  std::function<int()> local_hour;  // 0..23, the system's time zone
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  std::function<void(std::function<void()>)> spawn_job;
  MaintenanceOptions maintenance;
  // When set, the brain of each pass, asked anew: the active brain may have
  // moved since the loop began. Without it every pass works on the brain the
  // loop was started with.
  std::function<std::string()> current_brain;

  static ConsolidatorEnv real();
};

struct ConsolidatorStates {
  std::shared_ptr<MaintenancePidState> pids;
  std::shared_ptr<SystemPressureState> pressure;
  std::shared_ptr<MissionsActiveState> missions;
  std::shared_ptr<BrainActivity> activity;
};

// One pass of the loop, its tests in order; starts the job when they pass.
void consolidator_pass(const std::string& brain_dir, const ConsolidatorStates& states, const ConsolidatorEnv& env);

// The job of a pass: the sequence, its summary (or the warning), the flag cleared.
void consolidation_blocking(BrainActivity& activity, const std::string& brain_dir, MaintenancePidState& pids,
                            SystemPressureState& pressure, const MaintenanceOptions& options = {});

// Starts the loop on the runtime's timers: a pass every `interval` (1800 s),
// the first one `interval` from now. Never ends.
void spawn_brain_consolidator(const std::string& brain_dir, ConsolidatorStates states,
                              ConsolidatorEnv env = ConsolidatorEnv::real(),
                              std::chrono::milliseconds interval = std::chrono::seconds(CONSOLIDATION_INTERVAL_SECS));

}  // namespace vorn::commands::brain::knowledge
