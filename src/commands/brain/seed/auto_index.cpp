/*
 * Indexes a project into its brain on a background thread by running the engine's commands one
 * after another as child processes. maybe_auto_index_project decides whether a run is due, claims
 * the application's auto_index_running flag and starts the thread; run_auto_index then does the
 * steps, writes the marker and reloads the engine if it serves this brain. The thread clears the
 * flag as its last act, which is what the exit clean-up waits for. The running step's handle is
 * shared under g_step_mutex so that the clean-up can kill it from another thread. Listeners follow
 * the run through "started", "failed" and "done" events.
 */
#include "commands/brain/seed/auto_index.hpp"


#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/owned_thread.hpp"
#include "base/paths/path_keys.hpp"
#include "base/text/percent.hpp"
#include "base/whole_file.hpp"
#include "commands/brain/activity_state.hpp"
#include "commands/brain/config/bin_resolve.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "commands/brain/sidecar/command.hpp"
#include "commands/brain/sidecar/loopback_http.hpp"
#include "commands/brain/sidecar/ops_status.hpp"
#include "commands/brain/sidecar/process.hpp"
#include "ipc/json_text.hpp"
#include "ipc/record.hpp"

namespace vorn::commands::brain::seed {

namespace fs = std::filesystem;

namespace {

// Atomic because a test may set it from one thread while a run reads it on another. A step reads
// it once at its start, so a change affects later steps only.
std::atomic<std::int64_t> g_step_limit_secs{180};

// The step child running now, for the exit clean-up.
std::mutex g_step_mutex;
// Guarded by g_step_mutex. A default handle means that no step is running, and there is one slot
// because a run starts its steps strictly in turn.
platform::ChildHandle g_step;

constexpr const char* WARMUP_QUERY = "warm up the semantic search embedder";

fs::path marker_path(const std::string& brain) { return fs::path(brain) / "_cache" / AUTO_INDEXED_FILE; }

// Prepares an engine command with all three standard streams set to Null: nobody here reads a
// step's output, and its result is judged by the exit status alone.
platform::SpawnOptions engine_run(const config::BrainBins& bins, const std::string& brain,
                                  std::vector<std::string> args) {
  auto cmd = sidecar::brain_command(bins, brain, std::move(args), sidecar::Telemetry::Off);
  cmd.stdin_mode = platform::StdinMode::Null;
  cmd.stdout_mode = platform::OutputMode::Null;
  cmd.stderr_mode = platform::OutputMode::Null;
  return cmd;
}

// Whole milliseconds below one second, seconds with two decimals from there on: 850 ms gives
// "850ms", 1000 ms gives "1.00s" and 1234 ms gives "1.23s".
std::string elapsed_text(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms >= 1000) return fmt::format("{:.2f}s", static_cast<double>(ms) / 1000.0);
  return fmt::format("{}ms", ms);
}

// Reads the marker file, replaces this project's entry and writes the whole map back. The other
// projects' entries pass through unchanged.
Result<void> record_marker(const std::string& brain, const std::string& root) {
  const fs::path dir = fs::path(brain) / "_cache";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errf("create_dir_all({}) failed: {}", dir.string(), ec.message());
  // A missing or invalid file reads as an empty map, so the write below then leaves a file holding
  // this project alone.
  auto map = read_auto_indexed_projects(brain);
  const std::string key = paths::path_compare_key(root);
  // The same folder may be stored under another spelling. Such entries are dropped first,
  // otherwise the project could end up with two entries under different keys.
  remove_auto_indexed_entries(map, key);
  // Cut to whole seconds because the clock counts finer and %S would otherwise print a fraction.
  // The system clock's time is UTC, which is what the Z in the text stands for.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  map[key] = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now);
  ipc::JsonWriter w(true);
  w.value(map);
  const std::string text = w.take();
  const fs::path file = marker_path(brain);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return errf("write {} failed: {}", file.string(), std::error_code(errno, std::generic_category()).message());
  out << text;
  // The text may still sit in the stream's buffer. Closing flushes it, so a write that fails late
  // shows only in the test after this line.
  out.close();
  if (!out) return errf("write {} failed: {}", file.string(), "write error");
  return {};
}

// Sends one search to the engine so that the cost of loading the embedder falls on this thread and
// not on a user's first recall. The result is not wanted, so the body is left unread and a failure
// is only logged.
void warmup_probe(std::uint16_t port, const std::string& token) {
  sidecar::LoopbackRequest req;
  req.port = port;
  req.target = fmt::format("/_api/search?q={}&top=1", percent_encode(WARMUP_QUERY));
  req.headers = {sidecar::bearer_header(token)};
  req.timeout = std::chrono::seconds(30);
  req.read_body = false;
  const auto started = std::chrono::steady_clock::now();
  auto reply = sidecar::loopback_http(req);
  const auto took = elapsed_text(std::chrono::steady_clock::now() - started);
  if (reply) {
    VLOG_INFO(INDEX_PROJECT_LOG_TARGET, "auto-index: embedder warmup probe done in {} (status {})", took,
              sidecar::status_with_reason(reply->status));
  } else {
    VLOG_WARN(INDEX_PROJECT_LOG_TARGET,
              "auto-index: embedder warmup probe failed after {}: {} \u2014 first user recall may pay the cold-load "
              "cost instead",
              took, reply.error());
  }
}

// Tells listeners that a team brain needs pushing when the folder just indexed is the active
// team's local folder. A missing data folder, an unreadable file or an absent "localDir" ends the
// check silently.
void team_brain_check(const AppHandle& app, const std::string& brain) {
  const auto& local = app.paths().local_data;
  if (!local) return;
  auto text = read_whole_file((*local / "vorn" / "teams" / "active.json").string());
  if (!text) return;
  const ipc::TextFieldSpec fields[] = {{"localDir", ipc::TextFieldKind::String}};
  auto values = ipc::read_record_text(*text, "struct ActiveTeamConfig", fields);
  if (!values) return;
  const auto* dir = std::get_if<std::string>(&(*values)[0]);
  if (!dir) return;
  // Compared as path keys, not as raw texts, so that two spellings of one folder can match.
  if (paths::path_compare_key(brain) == paths::path_compare_key(*dir)) {
    app.emit_json_text(TEAM_BRAIN_NEEDS_PUSH_EVENT, "null");
  }
}

// The body of the run's thread. It takes its arguments by value because the caller has usually
// returned by now, and it catches everything, since an exception leaving a thread function ends
// the process.
void auto_index_thread_main(AppHandle app, std::string root, std::string brain, std::shared_ptr<BrainState> state) {
  std::optional<std::string> panic;
  try {
    run_auto_index(app, root, brain, *state);
  } catch (const std::exception& e) {
    panic = fmt::format("Any {{ .. }} ({})", e.what());
  } catch (...) {
    panic = "Any { .. }";
  }
  if (panic) {
    VLOG_WARN(INDEX_PROJECT_LOG_TARGET, "auto-index: background thread panicked: {}", *panic);
    // Listeners may already have seen "started"; without this event they would wait for an end
    // that never comes.
    emit_indexing_status(app, "failed", std::nullopt);
  }
  // Last: whoever waits for the run (the exit clean-up) may free what it
  // used once this is false.
  brain_activity(app)->auto_index_running.store(false);
}

}  // namespace

void kill_auto_index_step() {
  std::lock_guard<std::mutex> g(g_step_mutex);
  // The lock is held during the kill, so the handle cannot be replaced or cleared halfway. Between
  // two steps the handle is empty and nothing happens.
  if (g_step.valid()) g_step.kill_tree();
}

void end_auto_index_for_exit(const AppHandle& app) {
  auto activity = brain_activity(app);
  // Killed again while waiting: a step spawned just before the kill is not
  // yet tracked, and the run may start its next one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // With no run going the loop is skipped. Otherwise the kill is repeated about every 20 ms, and
  // the same deadline covers both this wait and the join after it.
  while (activity->auto_index_running.load()) {
    kill_auto_index_step();
    if (std::chrono::steady_clock::now() >= deadline) {
      VLOG_WARN(INDEX_PROJECT_LOG_TARGET, "auto-index: the run did not end within 10s of the exit clean-up");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The run is over: its thread is joined.
  auto_index_threads().join_until(deadline);
}

ThreadGroup& auto_index_threads() {
  static ThreadGroup* const group = new ThreadGroup();  // never destroyed: see the header
  return *group;
}

void set_auto_index_step_limit_for_test(std::chrono::seconds limit) { g_step_limit_secs.store(limit.count()); }

// A missing file is the normal first case and gives an empty map without a warning; text that is
// there but cannot be used gives an empty map with one.
std::map<std::string, std::string> read_auto_indexed_projects(const std::string& brain) {
  const fs::path file = marker_path(brain);
  auto text = read_whole_file(file.string());
  if (!text) return {};
  auto parsed = ipc::parse_json_text(*text);
  std::string error;
  std::map<std::string, std::string> out;
  if (!parsed) {
    error = parsed.error();
  } else if (!parsed->is_object()) {
    error = fmt::format("invalid type: {}, expected a map", parsed->type_name());
  } else {
    for (const auto& [k, v] : parsed->items()) {
      // A single value that is not a string discards the whole map, including the entries already
      // copied, because error is then set and the function returns empty below.
      if (!v.is_string()) {
        error = fmt::format("invalid type: {}, expected a string", v.type_name());
        break;
      }
      out[k] = v.get<std::string>();
    }
  }
  if (!error.empty()) {
    VLOG_WARN(INDEX_PROJECT_LOG_TARGET, "auto-index: {} is invalid JSON: {} \u2014 treating as empty", file.string(),
              error);
    return {};
  }
  return out;
}

// The key must already be in path_compare_key form, since only the map's side is converted here.
// More than one entry can match, so the walk goes on to the end.
void remove_auto_indexed_entries(std::map<std::string, std::string>& map, const std::string& key) {
  for (auto it = map.begin(); it != map.end();) {
    if (paths::path_compare_key(it->first) == key) {
      // Erasing invalidates the iterator; the one returned points at the next entry, so this
      // branch must not advance again.
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

void emit_indexing_status(const AppHandle& app, const std::string& status, std::optional<std::uint64_t> notes) {
  ipc::JsonWriter w;
  w.begin_object();
  w.field("status", status);
  // Left out of the object when no count is given, so "started" and "failed" carry the status
  // alone while a finished run with 12 notes carries both fields.
  w.field_if("notes", notes);
  w.end_object();
  app.emit_json_text(INDEXING_EVENT, w.take());
}

// Starts one child, then polls it until it ends or the deadline passes. Once the child is running,
// a return path records either the idle or the timed-out state, so the status kept for this brain
// does not stay at running.
bool run_index_step(platform::SpawnOptions command, const std::string& label, const std::string& brain) {
  const std::int64_t limit = g_step_limit_secs.load();
  command.niceness = 10;  // below normal priority, as a background job should run
  auto child = platform::Child::spawn(command);
  if (!child) {
    VLOG_WARN(INDEX_PROJECT_LOG_TARGET, "auto-index: '{}' failed to spawn: {}", label, child.error());
    return false;
  }
  {
    std::lock_guard<std::mutex> g(g_step_mutex);
    g_step = child->handle();
  }
  // Clears the shared handle on whichever return is taken. Left in place, it would let the exit
  // clean-up aim at a process that has already been reaped.
  struct Untrack {
    ~Untrack() {
      std::lock_guard<std::mutex> g(g_step_mutex);
      g_step = platform::ChildHandle();
    }
  } untrack;
  const auto pid = static_cast<std::uint32_t>(child->pid());
  sidecar::record_brain_op_running(brain, label, pid, static_cast<std::uint64_t>(limit));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  for (;;) {
    // Checked before the deadline, so a child that finishes during the last sleep still counts by
    // its exit status and not as timed out. With the 180 s limit, a timeout is noticed about 200
    // ms late at worst.
    if (auto status = child->try_wait()) {
      sidecar::record_brain_op_idle(brain);
      if (status->success()) {
        VLOG_INFO(INDEX_PROJECT_LOG_TARGET, "auto-index: '{}' done", label);
        return true;
      }
      VLOG_WARN(INDEX_PROJECT_LOG_TARGET, "auto-index: '{}' exited {}", label, sidecar::exit_status_text(*status));
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      VLOG_WARN(INDEX_PROJECT_LOG_TARGET, "auto-index: '{}' timed out after {}s \u2014 killing", label, limit);
      (void)child->kill_tree_and_reap();
      sidecar::record_brain_op_timed_out(brain, label, pid, static_cast<std::uint64_t>(limit));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// One whole run. The first two steps must succeed or the run ends as failed; the later ones,
// build-index and health-score, are tried but cannot stop it.
void run_auto_index(const AppHandle& app, const std::string& root, const std::string& brain, BrainState& state) {
  VLOG_INFO(INDEX_PROJECT_LOG_TARGET, "auto-index: starting for project '{}' (brain '{}')", root, brain);
  emit_indexing_status(app, "started", std::nullopt);
  auto bins = config::resolve_brain_bins();
  if (!bins) {
    VLOG_WARN(INDEX_PROJECT_LOG_TARGET, "auto-index: vornbrain.js not found \u2014 skipping: {}", bins.error());
    emit_indexing_status(app, "failed", std::nullopt);
    return;
  }
  std::optional<std::string> error;
  // The else below matters: when the graph step fails, index-rebuild is not started.
  if (!run_index_step(engine_run(*bins, brain, {"graph", "--cwd", root, "--format", "both", "--brain", brain}),
                      "graph --cwd", brain)) {
    error = fmt::format("auto-index: 'graph --cwd {}' failed or timed out (brain '{}')", root, brain);
  } else if (!run_index_step(engine_run(*bins, brain, {"index-rebuild"}), "index-rebuild", brain)) {
    error = fmt::format("auto-index: 'index-rebuild' failed or timed out (brain '{}')", brain);
  }
  if (error) {
    VLOG_WARN(INDEX_PROJECT_LOG_TARGET, "{}", *error);
    emit_indexing_status(app, "failed", std::nullopt);
    return;
  }
  (void)run_index_step(engine_run(*bins, brain, {"build-index"}), "build-index", brain);
  (void)run_index_step(engine_run(*bins, brain, {"health-score"}), "health-score", brain);

  // Counted after the last step, so it includes what this run added. The number decides on the
  // reload and goes out with "done".
  const std::uint64_t notes = config::count_brain_notes(brain);
  VLOG_INFO(INDEX_PROJECT_LOG_TARGET, "auto-index: complete for '{}' \u2014 {} notes", brain, notes);
  // Recorded before the engine is touched, so a reload that goes wrong does not cause another
  // indexing. If the record itself fails, the run still ends as done and the project is simply not
  // remembered as indexed.
  if (auto marked = record_marker(brain, root); !marked) {
    VLOG_WARN(INDEX_PROJECT_LOG_TARGET, "auto-index: failed to record auto-indexed-projects.json marker for '{}': {}",
              root, marked.error());
  }

  if (notes > 0) {
    // Stays empty when the engine serves another brain or the lock fails. The reload and the
    // warm-up are then skipped, yet the run still finishes with "done".
    std::optional<std::uint16_t> port;
    if (auto l = state.inner.lock()) {
      // Only the engine serving this brain is reloaded: a project registered
      // without becoming active leaves the engine on the active brain.
      if ((*l)->brain == brain) port = (*l)->port;
    } else {
      VLOG_WARN(INDEX_PROJECT_LOG_TARGET, "auto-index: BrainState lock failed before post-index reload: {}", l.error());
    }
    if (port) {
      VLOG_INFO(INDEX_PROJECT_LOG_TARGET,
                "auto-index: restarting brain sidecar at '{}' so it reflects freshly indexed notes", brain);
      if (!sidecar::start_or_restart_brain_sidecar(state, *bins, brain, *port)) {
        VLOG_WARN(INDEX_PROJECT_LOG_TARGET, "auto-index: post-index sidecar reload did not become healthy");
      } else {
        // Read again after the restart, so the probe uses the port and token that are in the state
        // now. They are copied out because the lock must not be held through a request that may
        // take 30 s.
        std::optional<std::pair<std::uint16_t, std::string>> connection;
        {
          auto l = state.inner.lock();
          if (!l) {
            VLOG_WARN(INDEX_PROJECT_LOG_TARGET, "auto-index: BrainState lock failed before embedder warmup: {}",
                      l.error());
          } else {
            connection.emplace((*l)->port, (*l)->token);
          }
        }
        if (connection) warmup_probe(connection->first, connection->second);
      }
    }
  }
  team_brain_check(app, brain);
  emit_indexing_status(app, "done", notes);
}

void maybe_auto_index_project(const AppHandle& app, const ipc::records::BrainInfo& info, const std::string& root,
                              std::shared_ptr<BrainState> state) {
  const std::string key = paths::path_compare_key(root);
  bool indexed = false;
  // Stored keys are converted before comparing, so an entry written in another spelling of the
  // path still counts.
  for (const auto& [k, v] : read_auto_indexed_projects(info.path)) {
    if (paths::path_compare_key(k) == key) indexed = true;
  }
  // The marker alone is not enough to skip: a marked project whose brain is empty is indexed
  // again, and so is an unmarked one whose brain has notes.
  if (indexed && !info.is_empty) return;
  auto activity = brain_activity(app);
  bool expected = false;
  // Test and claim in one atomic step, so of two registrations arriving together only one starts a
  // run. The other is dropped, not queued; its project stays unmarked and is considered again at
  // the next call.
  if (!activity->auto_index_running.compare_exchange_strong(expected, true)) {
    VLOG_INFO(INDEX_PROJECT_LOG_TARGET, "auto-index: skipped for '{}' \u2014 another run is already in progress", root);
    return;
  }
  // The run dereferences the state, so a null pointer is replaced by a default one that belongs to
  // this run alone.
  if (!state) state = std::make_shared<BrainState>();
  try {
    // Everything is captured by value, because the references passed in may end before the thread
    // does. The shared pointer keeps the brain state alive for the run.
    auto_index_threads().start("auto-index", [app, root, brain = info.path, state = std::move(state)](
                                                  std::stop_token) mutable {
      auto_index_thread_main(app, root, brain, std::move(state));
    });
  } catch (const std::system_error& e) {
    // The flag was claimed above and no thread exists to clear it. Left set, it would block later
    // runs for as long as the application lives.
    activity->auto_index_running.store(false);
    VLOG_WARN(INDEX_PROJECT_LOG_TARGET, "auto-index: could not start its thread: {}", e.what());
  }
}

}  // namespace vorn::commands::brain::seed
