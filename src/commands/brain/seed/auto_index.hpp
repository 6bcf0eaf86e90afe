#pragma once
// Indexing a newly registered project into its brain, in the background and
// once per project and brain (again whenever the brain is empty): "graph
// --cwd" over the project, "index-rebuild", "build-index", "health-score";
// then the project is recorded in <brain>/_cache/auto-indexed-projects.json,
// the engine is restarted on the brain and its search embedder primed.
// Progress goes out as "brain://indexing". One run at a time in the application.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/owned_thread.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/records/brain.hpp"
#include "ipc/states.hpp"
#include "platform/process/process.hpp"

namespace vorn::commands::brain::seed {

inline constexpr const char* INDEX_PROJECT_LOG_TARGET = "app_lib::commands::brain::index_project";
inline constexpr const char* INDEXING_EVENT = "brain://indexing";
inline constexpr const char* TEAM_BRAIN_NEEDS_PUSH_EVENT = "team-brain-needs-push";
inline constexpr const char* AUTO_INDEXED_FILE = "auto-indexed-projects.json";

// One run at a time: the application's BrainActivity::auto_index_running
// (commands/brain/activity_state.hpp) is set for the whole of a run.

// Ends the tree of the step running now, if any (the exit clean-up: the
// run then fails its step, and no later step can start).
void kill_auto_index_step();

// The exit clean-up: ends the running step, again until the run has ended,
// and returns once its thread was joined (at most 10 s).
void end_auto_index_for_exit(const AppHandle& app);

// The owner of the auto-index runs' threads: a run's thread is joined when
// the next run starts, or at the exit clean-up. It lives as long as the
// process, so a run still going after the exit's 10 s ends with it.
ThreadGroup& auto_index_threads();

// The step deadline (180 s; tests shorten it).
void set_auto_index_step_limit_for_test(std::chrono::seconds limit);

// comparison key -> UTC time of the last indexing; empty when the file is
// missing, unreadable or invalid (the last with a warning).
std::map<std::string, std::string> read_auto_indexed_projects(const std::string& brain);
void remove_auto_indexed_entries(std::map<std::string, std::string>& map, const std::string& key);

void emit_indexing_status(const AppHandle& app, const std::string& status, std::optional<std::uint64_t> notes);

// True only when the child exited with code 0 within the deadline.
bool run_index_step(platform::SpawnOptions command, const std::string& label, const std::string& brain);

void run_auto_index(const AppHandle& app, const std::string& root, const std::string& brain, BrainState& state);

// Decides and starts a run on its own thread; returns at once.
void maybe_auto_index_project(const AppHandle& app, const ipc::records::BrainInfo& info, const std::string& root,
                              std::shared_ptr<BrainState> state);

}  // namespace vorn::commands::brain::seed
