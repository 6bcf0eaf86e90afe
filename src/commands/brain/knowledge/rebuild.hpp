#pragma once
// Graph rebuild and recomposition of the active brain. brain_rebuild_graph
// runs "index-rebuild", "graph" [--cwd root], "build-index" and
// "health-score" in order (at most one such job at a time; a request while
// one runs is dropped), announcing a failure of the first two with
// "brain://rebuild-failed" and the end with "brain://updated";
// brain_recompose_all runs "recompose-all". Both answer at once and leave
// the work to the blocking pool.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "commands/brain/config/bin_resolve.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/project_registry.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::brain::knowledge {

inline constexpr const char* CAPTURE_LOG_TARGET = "app_lib::commands::brain::capture";
inline constexpr const char* REBUILD_FAILED_EVENT = "brain://rebuild-failed";
inline constexpr const char* BRAIN_UPDATED_EVENT = "brain://updated";

// The application's BrainActivity::rebuild_graph_running is true from the
// command's take-over to the job's final steps.

// The deadlines of the verbs, in seconds (tests shorten them).
struct RebuildDeadlines {
  std::uint64_t step_secs = 600;
  std::uint64_t recompose_secs = 180;
};

// The rebuild job: the four verbs and the final steps (flag cleared, idle
// recorded unless the status shows "timed_out").
void brain_rebuild_graph_job(const AppHandle& app, const std::optional<config::BrainBins>& bins,
                             const std::string& brain_dir, const std::string& root,
                             const RebuildDeadlines& deadlines = {});

// The recomposition job.
void brain_recompose_all_job(const std::optional<config::BrainBins>& bins, const std::string& brain_dir,
                             const RebuildDeadlines& deadlines = {});

// The command bodies (run on the blocking pool by their rows; they answer
// null at once to the interface). The rebuild takes the running flag first
// and drops the request when a job already runs.
Result<void> brain_rebuild_graph(const AppHandle& app, ProjectState& project);
Result<void> brain_recompose_all(ProjectState& project);

}  // namespace vorn::commands::brain::knowledge
