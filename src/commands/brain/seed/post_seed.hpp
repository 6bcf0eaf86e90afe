#pragma once
// After the imports of a seed: index, synthesise, link, score, restart the
// engine on the brain, then the final progress event and "brain://updated".
// Every engine run has its time limit and is recorded by step name in
// MaintenancePidState while it runs.
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "commands/brain/config/bin_resolve.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/states.hpp"
#include "platform/process/process.hpp"

namespace vorn::commands::brain::seed {

inline constexpr const char* SEED_PROGRESS_EVENT = "brain://seed-progress";
inline constexpr const char* BRAIN_UPDATED_EVENT = "brain://updated";

// Sends "brain://seed-progress" with done, message, percent, phase, total.
void emit_seed_progress(const AppHandle& app, const std::string& phase, std::uint64_t done, std::uint64_t total,
                        const std::string& message, std::uint8_t percent);

// Runs one step: recorded under `step` while it runs, polled every 200 ms,
// the process alone terminated at the limit. Texts: "'{}' failed to spawn: {}",
// "'{}' try_wait failed: {}", "'{}' exited {}", "'{}' timed out after {}s".
Result<void> run_post_seed_step(platform::SpawnOptions command, std::uint64_t limit_secs, const std::string& step,
                                MaintenancePidState& pids);

void untrack_maintenance_pid(const std::string& step, MaintenancePidState& pids);

// The time limits of the five engine runs, in seconds.
struct PostSeedLimits {
  std::uint64_t index_rebuild = 300;
  std::uint64_t dream = 180;
  std::uint64_t graph = 300;
  std::uint64_t build_index = 120;
  std::uint64_t health_score = 120;
};

struct PostSeedOutcome {
  std::uint64_t notes_total = 0;
  bool served = false;
};

// Never fails; every step's failure is logged and sent as an "error" event.
PostSeedOutcome run_post_seed_pipeline(const AppHandle& app, const config::BrainBins& bins, const std::string& brain,
                                       const std::optional<std::string>& project_root, std::uint64_t imported,
                                       std::uint64_t skipped, BrainState& brain_state, MaintenancePidState& pids,
                                       const PostSeedLimits& limits = {});

}  // namespace vorn::commands::brain::seed
