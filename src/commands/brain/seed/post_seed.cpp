/*
 * Finishes an import: runs five engine commands in turn, restarts the brain server and reports
 * progress throughout. run_post_seed_pipeline walks a table of steps and hands each command to
 * run_post_seed_step, which lists the child in the shared pid map while it runs. A failed step is
 * logged and sent out as an "error" event, but the next one still runs, so the final "done" event
 * arrives even after failures. Its served field and the returned outcome say whether the server
 * came up.
 */
#include "commands/brain/seed/post_seed.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "commands/brain/seed/knowledge_link.hpp"
#include "commands/brain/seed/sources.hpp"
#include "commands/brain/sidecar/command.hpp"
#include "commands/brain/sidecar/process.hpp"

namespace vorn::commands::brain::seed {

namespace {

// The total sent with the progress events. Steps count from 0 to 3, the server start is 4 and the
// end is 5; health-score shares 3 with the step before it.
constexpr std::uint64_t PIPELINE_STEPS = 5;

// One row of the pipeline table, filled by position, so a new field must be added to the rows in
// the same place. failure and log_text are format strings with one {} for the error text.
struct Step {
  const char* phase;  // nullptr: no phase event of its own
  std::uint64_t done;
  const char* message;
  std::uint8_t percent;
  std::vector<std::string> args;
  std::uint64_t limit;
  const char* name;
  const char* failure;
  const char* log_text;
  bool no_llm;
};

}  // namespace

void emit_seed_progress(const AppHandle& app, const std::string& phase, std::uint64_t done, std::uint64_t total,
                        const std::string& message, std::uint8_t percent) {
  nlohmann::json p = nlohmann::json::object();
  p["done"] = done;
  p["message"] = message;
  p["percent"] = percent;
  p["phase"] = phase;
  p["total"] = total;
  app.emit(SEED_PROGRESS_EVENT, p);
}

// Erasing a name that is not listed does nothing, so this also suits a step whose tracking never
// took place.
void untrack_maintenance_pid(const std::string& step, MaintenancePidState& pids) {
  auto l = pids.pids.lock();
  if (!l) return;
  (*l)->erase(step);
}

// Blocks until the child has ended or was killed at the limit. The step name is the key in the pid
// map, so two steps running at once need different names.
Result<void> run_post_seed_step(platform::SpawnOptions command, std::uint64_t limit_secs, const std::string& step,
                                MaintenancePidState& pids) {
  command.stdin_mode = platform::StdinMode::Null;
  command.stdout_mode = platform::OutputMode::Null;
  command.stderr_mode = platform::OutputMode::Null;
  auto child = platform::Child::spawn(command);
  if (!child) return errf("'{}' failed to spawn: {}", step, child.error());
  // If the lock fails the step runs all the same, only without an entry in the map.
  if (auto l = pids.pids.lock()) (**l)[step] = tracked_process(*child);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_secs);
  for (;;) {
    if (auto status = child->try_wait()) {
      untrack_maintenance_pid(step, pids);
      if (status->success()) return {};
      return errf("'{}' exited {}", step, sidecar::exit_status_text(*status));
    }
    // Comes after the exit check, so a child that ended during the last sleep is judged by its
    // status. The wait after the kill reaps the child before its entry is removed.
    if (std::chrono::steady_clock::now() >= deadline) {
      // The process alone, not its children.
      (void)child->signal(SIGKILL);
      (void)child->wait();
      untrack_maintenance_pid(step, pids);
      return errf("'{}' timed out after {}s", step, limit_secs);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

PostSeedOutcome run_post_seed_pipeline(const AppHandle& app, const config::BrainBins& bins, const std::string& brain,
                                       const std::optional<std::string>& project_root, std::uint64_t imported,
                                       std::uint64_t skipped, BrainState& brain_state, MaintenancePidState& pids,
                                       const PostSeedLimits& limits) {
  std::vector<std::string> graph_args{"graph"};
  // An absent or empty root leaves the command as plain "graph", without a project folder to scan.
  if (project_root && !project_root->empty()) {
    graph_args.push_back("--cwd");
    graph_args.push_back(*project_root);
  }
  const Step steps[] = {
      {"indexing", 0, "Indexing imported notes", 90, {"index-rebuild"}, limits.index_rebuild,
       "post-seed-index-rebuild", "Indexing step failed: {}", "run_post_seed_pipeline: index-rebuild: {}", false},
      {"synthesizing", 1, "Building wiki overview pages", 92, {"dream", "--synthesize"}, limits.dream,
       "post-seed-dream-synthesize", "Wiki synthesis failed: {}", "run_post_seed_pipeline: dream --synthesize: {}",
       true},
      {"linking", 2, "Linking neurons and scanning code", 94, graph_args, limits.graph, "post-seed-graph",
       "Linking step failed: {}", "run_post_seed_pipeline: graph: {}", false},
      {"scoring", 3, "Building atlas and health score", 96, {"build-index"}, limits.build_index,
       "post-seed-build-index", "Atlas build failed: {}", "run_post_seed_pipeline: build-index: {}", false},
      {nullptr, 3, nullptr, 96, {"health-score"}, limits.health_score, "post-seed-health-score",
       "Health score failed: {}", "run_post_seed_pipeline: health-score: {}", false},
  };
  for (const auto& s : steps) {
    // health-score has no phase, and its message is null too, so this test also keeps a null
    // pointer from being turned into a string.
    if (s.phase) emit_seed_progress(app, s.phase, s.done, PIPELINE_STEPS, s.message, s.percent);
    auto cmd = sidecar::brain_command(bins, brain, s.args, sidecar::Telemetry::Off);
    // Goes into this child's environment only, since the command is built afresh for each row. Of
    // the five rows, only the dream step asks for it.
    if (s.no_llm) cmd.env.emplace_back("VORNBRAIN_CLAUDE_BIN", std::string("_vornbrain_no_llm_"));
    auto r = run_post_seed_step(std::move(cmd), s.limit, s.name, pids);
    if (!r) {
      // The format comes from the table and is not checked at compile time; a malformed one would
      // throw here, and only when its step fails.
      VLOG_WARN(HISTORY_IMPORT_LOG_TARGET, "{}", fmt::format(fmt::runtime(s.log_text), r.error()));
      emit_seed_progress(app, "error", s.done, PIPELINE_STEPS, fmt::format(fmt::runtime(s.failure), r.error()),
                         s.percent);
    }
  }

  emit_seed_progress(app, "serving", 4, PIPELINE_STEPS, "Starting the brain server", 98);
  // Used only if the state cannot be locked; otherwise the server is started on the port the state
  // already holds.
  std::uint16_t port = DEFAULT_BRAIN_PORT;
  if (auto l = brain_state.inner.lock()) port = (*l)->port;
  const bool served = sidecar::start_or_restart_brain_sidecar(brain_state, bins, brain, port);
  if (!served) {
    VLOG_WARN(HISTORY_IMPORT_LOG_TARGET, "run_post_seed_pipeline: sidecar did not become healthy on brain '{}'", brain);
    emit_seed_progress(app, "error", 4, PIPELINE_STEPS, "Brain server did not become ready", 98);
  }

  PostSeedOutcome out;
  out.notes_total = config::count_brain_notes(brain);
  out.served = served;
  defer_consolidation(app);
  // Built by hand because emit_seed_progress has no place for the import counts, the note total
  // and the served flag. The keys it shares with the other progress events keep the same names.
  nlohmann::json done = nlohmann::json::object();
  done["done"] = PIPELINE_STEPS;
  done["imported"] = imported;
  // With 12 imported, 3 skipped and 40 notes counted, the text begins "Imported 12 notes (3
  // skipped)" and ends "40 notes in brain". The total covers the whole brain, not just this
  // import.
  done["message"] = fmt::format("Imported {} notes ({} skipped) \u2014 {} notes in brain", imported, skipped,
                                out.notes_total);
  done["notesTotal"] = out.notes_total;
  done["percent"] = 100;
  done["phase"] = "done";
  done["served"] = served;
  done["skipped"] = skipped;
  done["total"] = PIPELINE_STEPS;
  app.emit(SEED_PROGRESS_EVENT, done);
  app.emit(BRAIN_UPDATED_EVENT, nullptr);
  return out;
}

}  // namespace vorn::commands::brain::seed
