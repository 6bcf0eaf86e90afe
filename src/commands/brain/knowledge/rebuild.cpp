/*
 * Runs the engine's verbs for a graph rebuild or a recomposition one after another, each as a
 * child with its own deadline. The command bodies locate the engine and the active brain, then
 * call the job on the same thread. For a rebuild, the command takes rebuild_graph_running and the
 * job gives it back, so whoever calls the job directly must reckon with the flag being cleared at
 * its end. Results are told through the log, the events and the operation status; the commands
 * themselves return success even when a step failed.
 */
#include "commands/brain/knowledge/rebuild.hpp"

#include <exception>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "commands/brain/activity_state.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "commands/brain/knowledge/step_runner.hpp"
#include "commands/brain/sidecar/command.hpp"
#include "commands/brain/sidecar/ops_status.hpp"

namespace vorn::commands::brain::knowledge {


namespace {

constexpr const char* T = CAPTURE_LOG_TARGET;

// Blocks until the verb has exited or been killed at its deadline. capture_output stays off, so a
// caller learns the exit status or an error and never the verb's output. The child's pid is not
// registered anywhere here, as no on_started is given.
StepResult run_rebuild_step(const config::BrainBins& bins, const std::string& brain_dir,
                            std::vector<std::string> args, const std::string& label, std::uint64_t secs) {
  StepRun run;
  run.command = sidecar::brain_command(bins, brain_dir, std::move(args), sidecar::Telemetry::Off);
  run.deadline_secs = secs;
  run.label = label;
  run.brain_dir = brain_dir;
  run.log_target = T;
  run.timeout_warning = [](const std::string& l, std::uint64_t s, std::uint32_t) {
    return fmt::format("brain_rebuild_graph: '{}' timed out after {}s \u2014 killing", l, s);
  };
  return run_brain_step(std::move(run));
}

// "failed: {error}" or "exited {status}", or none when the step succeeded.
enum class Outcome { Ok, Failed, Exited };
// The error is looked at first: a failed start or a passed deadline sets it and leaves status
// empty. A verb that ran and exited with a non-zero code has a status but no error, which makes it
// Exited.
Outcome outcome_of(const StepResult& r) {
  if (r.error) return Outcome::Failed;
  return r.status && r.status->success() ? Outcome::Ok : Outcome::Exited;
}

// Verbs 1 and 2: false (after the warning and the failure event) when it failed.
bool fatal_step(const AppHandle& app, const StepResult& r, const char* name, const char* event_text) {
  switch (outcome_of(r)) {
    case Outcome::Ok:
      VLOG_INFO(T, "brain_rebuild_graph: {} done", name);
      return true;
    case Outcome::Failed:
      VLOG_WARN(T, "brain_rebuild_graph: {} failed: {}", name, *r.error);
      break;
    case Outcome::Exited:
      VLOG_WARN(T, "brain_rebuild_graph: {} exited {}", name, sidecar::exit_status_text(*r.status));
      break;
  }
  app.emit(REBUILD_FAILED_EVENT, event_text);
  return false;
}

// Only logs, so the caller goes on to the next verb whatever happened. The last two verbs use it:
// their failure neither sends the failure event nor holds back the final update event.
void non_fatal_step(const StepResult& r, const char* name) {
  switch (outcome_of(r)) {
    case Outcome::Ok: VLOG_INFO(T, "brain_rebuild_graph: {} done", name); break;
    case Outcome::Failed: VLOG_WARN(T, "brain_rebuild_graph: {} failed: {} (non-fatal)", name, *r.error); break;
    case Outcome::Exited:
      VLOG_WARN(T, "brain_rebuild_graph: {} exited {} (non-fatal)", name, sidecar::exit_status_text(*r.status));
      break;
  }
}

// The step runner has already recorded "timed_out" when a deadline passed, and writing idle over
// it would hide that from whoever reads the status. In every other case the runner leaves
// "running" behind, so idle has to be recorded here.
void record_idle_unless_timed_out(const std::string& brain_dir) {
  if (sidecar::brain_ops_status().phase != "timed_out") sidecar::record_brain_op_idle(brain_dir);
}

// The deadline holds for each verb, not for the sum: with the default 600 s the four verbs
// together may take about 4 x 600 = 2400 s, or 40 minutes. Without an engine nothing runs and
// neither event is sent.
void rebuild_steps(const AppHandle& app, const std::optional<config::BrainBins>& bins, const std::string& brain_dir,
                   const std::string& root, const RebuildDeadlines& d) {
  if (!bins) {
    VLOG_WARN(T, "brain_rebuild_graph: vornbrain.js not found, skipping");
    return;
  }
  if (!fatal_step(app, run_rebuild_step(*bins, brain_dir, {"index-rebuild"}, "index-rebuild", d.step_secs),
                  "index-rebuild", "index-rebuild failed")) {
    return;
  }
  std::vector<std::string> graph{"graph"};
  // An empty root means no project is open or its lock failed; the verb then runs without --cwd
  // instead of being given an empty path.
  if (!root.empty()) {
    graph.emplace_back("--cwd");
    graph.push_back(root);
  }
  if (!fatal_step(app, run_rebuild_step(*bins, brain_dir, std::move(graph), "graph --cwd", d.step_secs), "graph",
                  "graph step failed")) {
    return;
  }
  non_fatal_step(run_rebuild_step(*bins, brain_dir, {"build-index"}, "build-index", d.step_secs), "build-index");
  non_fatal_step(run_rebuild_step(*bins, brain_dir, {"health-score"}, "health-score", d.step_secs), "health-score");
  // Reached only when both fatal verbs succeeded, so listeners get either the failure event or
  // this one from a run, not both.
  app.emit(BRAIN_UPDATED_EVENT, nullptr);
}

}  // namespace

void brain_rebuild_graph_job(const AppHandle& app, const std::optional<config::BrainBins>& bins,
                             const std::string& brain_dir, const std::string& root, const RebuildDeadlines& deadlines) {
  // Nothing may leave this block as an exception: the two lines after it must run on every path,
  // early returns included. A flag left true would make brain_rebuild_graph drop every later
  // request.
  try {
    rebuild_steps(app, bins, brain_dir, root, deadlines);
  } catch (const std::exception& e) {
    VLOG_WARN(T, "brain_rebuild_graph: panicked: {}", e.what());
  } catch (...) {
    VLOG_WARN(T, "brain_rebuild_graph: panicked: unknown failure");
  }
  brain_activity(app)->rebuild_graph_running.exchange(false);
  record_idle_unless_timed_out(brain_dir);
}

void brain_recompose_all_job(const std::optional<config::BrainBins>& bins, const std::string& brain_dir,
                             const RebuildDeadlines& deadlines) {
  if (!bins) {
    VLOG_WARN(T, "brain_recompose_all: vornbrain.js not found, skipping");
    // No step was started, so no "running" was recorded and there is no status to put back to
    // idle.
    return;
  }
  StepResult r = run_rebuild_step(*bins, brain_dir, {"recompose-all"}, "recompose-all", deadlines.recompose_secs);
  record_idle_unless_timed_out(brain_dir);
  switch (outcome_of(r)) {
    case Outcome::Ok: VLOG_INFO(T, "brain_recompose_all: recompose-all done"); break;
    case Outcome::Failed: VLOG_WARN(T, "brain_recompose_all: recompose-all failed: {} (non-fatal)", *r.error); break;
    case Outcome::Exited:
      VLOG_WARN(T, "brain_recompose_all: recompose-all exited {} (non-fatal)", sidecar::exit_status_text(*r.status));
      break;
  }
}

Result<void> brain_rebuild_graph(const AppHandle& app, ProjectState& project) {
  bool expected = false;
  // Test and take-over are one atomic step, so of two requests arriving together just one sees
  // false and goes on. The other returns success without doing anything.
  if (!brain_activity(app)->rebuild_graph_running.compare_exchange_strong(expected, true)) return {};
  std::optional<config::BrainBins> bins;
  if (auto b = config::resolve_brain_bins()) bins = *b;
  const std::string brain_dir = config::active_brain_dir(project);
  std::string root;
  if (auto lock = project.root.lock()) root = **lock;
  brain_rebuild_graph_job(app, bins, brain_dir, root);
  return {};
}

Result<void> brain_recompose_all(ProjectState& project) {
  std::optional<config::BrainBins> bins;
  if (auto b = config::resolve_brain_bins()) bins = *b;
  brain_recompose_all_job(bins, config::active_brain_dir(project));
  return {};
}

}  // namespace vorn::commands::brain::knowledge
