#pragma once
// The daily sweep of mission worktrees. For every open project it looks at
// <root>/.vorn/worktrees: a folder whose missions are all archived and
// finished is reclaimed with its branch; a folder that no mission claims is
// removed when git reports it clean (its branch stays) and left alone
// otherwise; everything else stays.
//
// Every mission of the journal, whatever its project, is matched against
// the folders of every root: a mission journaled under another project id
// (or under an id the registry later changed) still claims its folder. The
// journal's lock is held from the missions query until the last folder has
// been handled, so no mission event is written while the sweep decides.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commands/journal/store.hpp"
#include "commands/journal/types.hpp"
#include "ipc/app_handle.hpp"
#include "base/clock.hpp"
#include "ipc/project_registry.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace vorn::commands::worktree_sweep {

inline constexpr std::int64_t SWEEP_START_DELAY_MS = 300'000;
inline constexpr std::int64_t SWEEP_INTERVAL_MS = 86'400'000;

// The sweep's view of one row of the mission table.
struct SweepMission {
  std::string mission_id;
  std::string status;
  bool archived = false;
  std::optional<std::string> worktree;  // the mission's branch
};

struct SweepSummary {
  std::uint64_t scanned = 0;
  std::uint64_t reclaimed = 0;
  std::uint64_t orphans_removed = 0;
  std::uint64_t dirty_orphans = 0;
};

SweepMission sweep_mission_from_row(const journal::MissionRow& row);
// Every character that is not an ASCII letter, ASCII digit, "_" or "-"
// becomes one "-".
std::string sanitize_worktree_key(std::string_view text);
// Whether `dir_name` is the mission's worktree folder: its branch's key, or
// the folder name the worktree code gives that branch (which keeps non-ASCII
// letters the key turns into "-").
bool mission_matches_worktree_dir(std::string_view dir_name, const SweepMission& mission);
// Archived, with the status "done", "failed" or "cancelled".
bool mission_closed(const SweepMission& mission);

// The sweep proper: reads every mission from `db`, then sweeps the folders
// of `roots`. The caller holds the journal's lock for the whole call. Fails
// with the mission query's text.
Result<SweepSummary> worktree_sweep(journal::Db& db, const std::vector<std::string>& roots,
                                    const Clock& clock = Clock::real());

// One run: copies the roots of the open projects, then runs the sweep under
// the journal's lock. Fails with "worktree_sweep: journal lock failed: {}" or
// the mission query's text.
Result<SweepSummary> worktree_sweep_blocking(ProjectRegistry* registry, journal::JournalState& journal,
                                             const Clock& clock = Clock::real());

// The log line of a run's outcome (summary or run failure).
void log_sweep_outcome(const Result<SweepSummary>& outcome);

// The daily loop: waits 300 s, runs once on the blocking pool, waits a day
// counted from the end of the run, and so on. `clock.sleep` does the waiting.
// Ends only when `stop` is requested (the application never asks; tests do).
void worktree_sweep_task(AppHandle app, std::shared_ptr<journal::JournalState> journal, const Clock& clock,
                         std::stop_token stop, Runtime& rt);

// Starts the daily loop detached; nobody waits for it.
void spawn_worktree_sweep_task(AppHandle app, std::shared_ptr<journal::JournalState> journal,
                               const Clock& clock = Clock::real(), Runtime& rt = runtime());

}  // namespace vorn::commands::worktree_sweep
