/*
 * Imports past history into a brain with one engine process per requested source, strictly one
 * after another, then hands the totals to the post-seed pipeline. Item counts taken up front weigh
 * each source in the progress percent. While a process runs, a second thread turns the growth in
 * notes into progress events. It shares just an atomic stop flag with the import loop and is
 * joined before the source's closing event goes out. A failed engine run is logged and sent as an
 * "error" event, and the loop goes on with the next source.
 */
#include "commands/brain/seed/seed.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "commands/brain/config/bin_resolve.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "commands/brain/activity_state.hpp"
#include "commands/brain/seed/knowledge_link.hpp"
#include "commands/brain/seed/sources.hpp"
#include "commands/brain/sidecar/command.hpp"
#include "ipc/project_registry.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::brain::seed {

namespace {

// Unsigned addition wraps, so a sum below an operand means overflow, and the result then stays at
// the maximum: UINT64_MAX + 5 wraps to 4 and yields UINT64_MAX. A wrapped total would make the
// progress ratio jump.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? UINT64_MAX : s;
}

// Clears the flag on every way out of a seed.
struct SeedFlagGuard {
  explicit SeedFlagGuard(std::shared_ptr<BrainActivity> a) : activity(std::move(a)) {
    activity->seed_in_progress.store(true);
  }
  ~SeedFlagGuard() { activity->seed_in_progress.store(false); }
  std::shared_ptr<BrainActivity> activity;
  // A copy's destructor would clear the flag while the seed is still running.
  SeedFlagGuard(const SeedFlagGuard&) = delete;
  SeedFlagGuard& operator=(const SeedFlagGuard&) = delete;
};

// The watcher thread of one source; a failure inside it ends it alone.
void spawn_notes_progress_watcher(NotesProgressWatch in) {
  // An exception leaving a thread's entry function ends the whole program, so both handlers are
  // needed. What is lost is the progress of this source; its import carries on.
  try {
    watch_notes_progress(in);
  } catch (const std::exception& e) {
    VLOG_WARN(HISTORY_IMPORT_LOG_TARGET, "spawn_notes_progress_watcher: watcher thread panicked: {}", e.what());
  } catch (...) {
    VLOG_WARN(HISTORY_IMPORT_LOG_TARGET, "spawn_notes_progress_watcher: watcher thread panicked: {}", "unknown");
  }
}

void emit_import_event(const AppHandle& app, const std::string& phase, std::uint64_t done, std::uint64_t total,
                       const std::string& message, std::uint8_t percent) {
  emit_seed_progress(app, phase, done, total, message, percent);
}

}  // namespace

void watch_notes_progress(const NotesProgressWatch& in) {
  std::uint8_t last = in.start_percent;
  for (;;) {
    auto waited = std::chrono::milliseconds(0);
    // The period is slept in slices so that a stop is noticed early. The last slice is cut to fit:
    // a period of 500 ms with slices of 200 sleeps 200, 200 and 100.
    while (waited < in.period) {
      if (in.stop->load()) return;
      const auto step = std::min(in.slice, in.period - waited);
      std::this_thread::sleep_for(step);
      waited += step;
    }
    // The stop may have come during the last slice; without this check one more count and event
    // would follow.
    if (in.stop->load()) return;
    const std::uint64_t count = config::count_brain_notes(in.brain);
    // Notes can also disappear during a run, and the unsigned subtraction would then wrap to a
    // huge number.
    const std::uint64_t fresh = count > in.notes_before ? count - in.notes_before : 0;
    std::uint8_t percent;
    if (in.total_items > 0) {
      // With 40 items before, 60 in this source and 200 in total, 40 new notes give 80/200, so 36
      // percent. With 90 new notes the cap holds them at 60, giving 100/200 and 45 percent.
      percent = import_percent(saturating_add(in.items_before, std::min(in.source_items, fresh)), in.total_items, 0, 0);
    } else {
      percent = import_percent(0, 0, in.sources_done, in.sources);
    }
    last = std::max(last, percent);
    emit_seed_progress(in.app, "import", in.sources_done, in.sources, fmt::format("Importing from {}", in.source),
                       last);
  }
}

std::uint8_t import_percent(std::uint64_t items_done, std::uint64_t total_items, std::uint64_t sources_done,
                            std::uint64_t sources) {
  double ratio = 0.0;
  if (total_items > 0) {
    ratio = static_cast<double>(items_done) / static_cast<double>(total_items);
  } else if (sources > 0) {
    ratio = static_cast<double>(sources_done) / static_cast<double>(sources);
  }
  // The cap comes before the cast, so the value never exceeds 90 and fits the 8-bit result: 5
  // items done of 4 gives 90, not 113.
  ratio = std::min(1.0, ratio);
  return static_cast<std::uint8_t>(std::lround(ratio * 90.0));
}

Result<SeedSummary> brain_seed(const AppHandle& app, const SeedRequest& request, const SeedTiming& timing) {
  // Resolved first, so that missing binaries end the call before consolidation is deferred or the
  // flag is set.
  auto bins = config::resolve_brain_bins();
  if (!bins) return errf("brain_seed: {}", bins.error());
  defer_consolidation(app);
  // Lives until the function returns, so the flag covers the imports and the post-seed pipeline
  // alike.
  SeedFlagGuard flag(brain_activity(app));

  auto project = app.try_state<ProjectState>();
  // Stands in when the app holds no project state, so the code below needs one path only. It is
  // declared at function level because the reference must stay valid.
  ProjectState no_project;
  ProjectState& project_state = project ? *project : no_project;
  const std::string brain = config::active_brain_dir(project_state);
  std::optional<std::string> active_root;
  // The root is copied out and the lock released at the end of this statement, so it is not held
  // during the engine runs. An empty root counts as no project.
  if (auto l = project_state.root.lock(); l && !(**l).empty()) active_root = **l;

  std::map<std::string, std::uint64_t> counts;
  for (const auto& s : detect_history_sources()) counts[s.source] = s.item_count;
  const auto count_of = [&](const std::string& id) -> std::uint64_t {
    auto it = counts.find(id);
    return it == counts.end() ? 0 : it->second;
  };
  std::uint64_t total_items = 0;
  // An id listed twice is added twice, which matches the loop below: it runs and adds such a
  // source once per listing.
  for (const auto& id : request.sources) total_items = saturating_add(total_items, count_of(id));
  const std::uint64_t n = request.sources.size();

  std::optional<LlmBackend> backend;
  if (request.use_llm) {
    backend = detect_llm_backend();
    emit_import_event(app, "backend", 0, n, fmt::format("LLM backend: {}", backend->label), 0);
  }

  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::uint64_t items_done = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::string& id = request.sources[i];
    const std::uint64_t t = count_of(id);
    // With two sources of 100 and 300 items, the first starts at 0 and the second at 100/400,
    // which is 22.5 and rounds to 23.
    const std::uint8_t start_percent = import_percent(items_done, total_items, i, n);
    emit_import_event(app, "import", i, n, fmt::format("Importing from {}", id), start_percent);

    std::vector<std::string> args{"import", "--source", id, "--input", "auto", "--brain", brain};
    if (request.use_llm) args.push_back("--use-llm");
    if (request.since) {
      args.push_back("--since");
      args.push_back(*request.since);
    }
    auto cmd = sidecar::brain_command(*bins, brain, std::move(args), sidecar::Telemetry::Off);
    // The engine's environment takes the root from the request, whereas the pipeline at the end
    // receives the active root read from the project state.
    if (request.project_root) {
      cmd.env.emplace_back("VORNBRAIN_PROJECT_ROOT", *request.project_root);
      const std::string slug = project_slug(*request.project_root);
      if (!slug.empty()) cmd.env.emplace_back("VORNBRAIN_PROJECT_SLUG", slug);
    }
    if (backend) {
      for (const auto& [k, v] : backend->env) cmd.env.emplace_back(k, v);
    }
    cmd.stdout_mode = platform::OutputMode::Pipe;
    cmd.stderr_mode = platform::OutputMode::Pipe;

    // The fields are filled by position and several neighbours share a type, so a swapped pair
    // would still compile; keep to the order of the struct. The notes are counted here, before the
    // engine starts, so that only this run's notes count as new.
    NotesProgressWatch watch{app, std::make_shared<std::atomic<bool>>(false), brain, id, config::count_brain_notes(brain),
                      t, items_done, total_items, i, n, start_percent, timing.watch_period, timing.watch_slice};
    // Taken before the watch is moved into the thread, since the loop needs its own share of the
    // flag to end the watcher.
    auto stop = watch.stop;
    std::thread watcher;
    // std::thread throws when the system cannot start one. The seed then ends before this source's
    // engine run and without the post-seed pipeline.
    try {
      watcher = std::thread(spawn_notes_progress_watcher, std::move(watch));
    } catch (const std::system_error& e) {
      return errf("brain_seed: blocking task join failed: {}", e.what());
    }
    auto run = platform::run_and_collect(std::move(cmd));
    // Set before the join, which would otherwise never return. Joining here also keeps a late
    // watcher event from following the closing event below.
    stop->store(true);
    if (watcher.joinable()) watcher.join();

    // A failed source also counts with all its items, so the percent moves on and the next source
    // starts where this one ended.
    const std::uint8_t end_percent = import_percent(saturating_add(items_done, t), total_items, i + 1, n);
    if (!run) {
      const std::string text = fmt::format("brain_seed: spawn failed for source '{}': {}", id, run.error());
      VLOG_WARN(HISTORY_IMPORT_LOG_TARGET, "{}", text);
      emit_import_event(app, "error", i + 1, n, text, end_percent);
    } else if (!run->status.success()) {
      const std::string text =
          fmt::format("brain_seed: import exited {} for source '{}': {}", sidecar::exit_status_text(run->status), id,
                      trim_white_space(utf8_lossy(run->stderr_bytes)));
      VLOG_WARN(HISTORY_IMPORT_LOG_TARGET, "{}", text);
      emit_import_event(app, "error", i + 1, n, text, end_percent);
    } else {
      // An answer that cannot be read adds nothing to the totals, yet the source is still reported
      // as done, because the exit status decides that.
      if (auto r = read_import_run_result(trim_white_space(utf8_lossy(run->stdout_bytes)))) {
        imported = saturating_add(imported, r->imported);
        skipped = saturating_add(skipped, r->skipped);
      }
      emit_import_event(app, "import", i + 1, n, fmt::format("Done importing from {}", id), end_percent);
    }
    items_done = saturating_add(items_done, t);
  }

  // The pipeline runs even when no source succeeded. Empty local states replace those the app does
  // not hold, since it takes both by reference.
  auto brain_state = app.try_state<BrainState>();
  auto pids = app.try_state<MaintenancePidState>();
  BrainState no_brain_state;
  MaintenancePidState no_pids;
  const PostSeedOutcome outcome =
      run_post_seed_pipeline(app, *bins, brain, active_root, imported, skipped, brain_state ? *brain_state : no_brain_state,
                             pids ? *pids : no_pids, timing.post_seed);
  SeedSummary summary;
  summary.imported = imported;
  summary.skipped = skipped;
  summary.notes_total = outcome.notes_total;
  summary.served = outcome.served;
  return summary;
}

}  // namespace vorn::commands::brain::seed
