/*
 * Runs the engine script once per question, with its verb and arguments, and turns the exit status
 * and printed bytes into a Result. The brain questions go through one of two runners: one with a
 * time limit that hands back text, and one without a limit that hands back parsed JSON. Wiping
 * stands apart, because the running engine has to be stopped before the script runs and started
 * again afterwards. The script is looked up anew on each call, and a failed lookup ends the call
 * before anything is started or stopped.
 */
#include "commands/brain/queries/script_verbs.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "commands/brain/config/bin_resolve.hpp"
#include "commands/brain/queries/cold_run.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "commands/brain/queries/config_commands.hpp"
#include "commands/brain/sidecar/command.hpp"
#include "commands/brain/sidecar/process.hpp"
#include "ipc/json_text.hpp"
#include "ipc/record.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::brain::queries {

namespace {

// Stdout is piped because it carries the answer. Stderr is piped only for callers that quote it in
// their error text and is otherwise discarded.
platform::SpawnOptions verb_run(const config::BrainBins& bins, const std::string& brain, std::vector<std::string> args,
                                bool capture_stderr) {
  auto o = sidecar::brain_command(bins, brain, std::move(args), sidecar::Telemetry::Off);
  o.stdout_mode = platform::OutputMode::Pipe;
  o.stderr_mode = capture_stderr ? platform::OutputMode::Pipe : platform::OutputMode::Null;
  return o;
}

// A run of "stats" or "health-detail" to its end, its output read as JSON.
Result<ipc::JsonText> json_verb(const std::string& brain, std::vector<std::string> args, std::string_view label) {
  auto bins = query_brain_bins();
  if (!bins) return err(bins.error());
  // The verb is copied before args is moved into the run, since the error text still needs it
  // afterwards. The list must not be empty, as front() on an empty vector is undefined.
  const std::string verb = args.front();
  auto run = platform::run_and_collect(verb_run(*bins, brain, std::move(args), false));
  if (!run) return errf("{}: spawn failed: {}", label, run.error());
  if (!run->status.success()) {
    return errf("{}: `{}` exited with status {}", label, verb, sidecar::exit_status_text(run->status));
  }
  return parse_cli_json_output(utf8_lossy(run->stdout_bytes));
}

}  // namespace

// The text is parsed and written out again rather than passed through, so what callers embed as
// raw JSON is known to be one well-formed value.
Result<ipc::JsonText> parse_cli_json_output(std::string_view text) {
  auto doc = ipc::parse_json_text(trim_white_space(text));
  if (!doc) return errf("failed to parse CLI JSON output: {}", doc.error());
  ipc::JsonWriter w;
  w.any(*doc);
  return ipc::JsonText{w.take()};
}

Result<std::string> run_brain_cli_json(const std::string& brain, std::vector<std::string> args,
                                       std::string_view label) {
  auto bins = query_brain_bins();
  if (!bins) return err(bins.error());
  const std::string verb = args.front();
  // A run that cannot start or exceeds the limit comes back as an error without a status, so it is
  // handled before the exit status is looked at.
  auto run = sidecar::run_brain_command_with_timeout(verb_run(*bins, brain, std::move(args), true),
                                                     STRUCTURAL_QUERY_LIMIT_SECS);
  if (!run) return errf("{}: {}", label, run.error());
  if (!run->status.success()) {
    return errf("{}: `{}` exited with status {} \u2014 {}", label, verb, sidecar::exit_status_text(run->status),
                sidecar::output_text(run->stderr_bytes));
  }
  return sidecar::output_text(run->stdout_bytes);
}

Result<std::string> brain_query_css(const std::string& brain, const std::string& selector, std::uint32_t limit) {
  const std::string trimmed(trim_white_space(selector));
  if (trimmed.empty()) return err("brain_query_css: selector must not be empty");
  // A limit of 0 becomes 1, 500 becomes 200, and 50 stays as it is.
  const std::uint32_t clamped = limit == 0 ? 1 : (limit > 200 ? 200 : limit);
  return run_brain_cli_json(brain, {"query", trimmed, "--pretty", "--limit", std::to_string(clamped)},
                            "brain_query_css");
}

Result<std::string> brain_neighbours(const std::string& brain, const std::string& id) {
  const std::string trimmed(trim_white_space(id));
  if (trimmed.empty()) return err("brain_neighbours: id must not be empty");
  return run_brain_cli_json(brain, {"neighbours", trimmed, "--pretty"}, "brain_neighbours");
}

Result<ipc::JsonText> brain_stats(const std::string& brain) { return json_verb(brain, {"stats"}, "brain_stats"); }

Result<ipc::JsonText> brain_health_detail(const std::string& brain, const std::string& category) {
  return json_verb(brain, {"health-detail", "--category", category}, "brain_health_detail");
}

Result<ipc::JsonText> brain_wipe(const AppHandle& app) {
  auto project = app.try_state<ProjectState>();
  auto state = app.try_state<BrainState>();
  auto registry = app.try_state<ProjectRegistry>();
  if (!project || !state || !registry) return err("brain_wipe: brain state lock failed: the states are not managed");
  const std::string brain = config::active_brain_dir(*project);
  // Looked up before the engine is stopped, so that a missing script leaves the engine running and
  // the brain untouched.
  auto bins = query_brain_bins();
  if (!bins) return err(bins.error());
  {
    // The lock covers only the stop and is released at the end of this block, before the wipe runs
    // and before the same state is handed to the restart.
    auto l = state->inner.lock();
    if (!l) return errf("brain_wipe: brain state lock failed: {}", l.error());
    sidecar::stop_brain_daemon(**l);
  }
  // The outcome is kept and judged only after the restart on the next line, so the restart is
  // attempted even when the wipe failed or never started.
  auto run = platform::run_and_collect(verb_run(*bins, brain, {"wipe", "--yes"}, true));
  (void)restart_brain_sidecar(*state, *registry, brain);
  if (!run) return errf("brain_wipe: spawn failed: {}", run.error());
  // Sent once the script has run, even if it exited with a failure, but not when it could not be
  // started.
  app.emit_json_text("brain://updated", "null");
  if (!run->status.success()) {
    return errf("brain_wipe: `wipe --yes` exited with status {} \u2014 {}", sidecar::exit_status_text(run->status),
                sidecar::output_text(run->stderr_bytes));
  }
  // A report that is not valid JSON does not turn a finished wipe into an error: "{}" takes its
  // place. The report is inserted raw because it is already JSON text, and quoting it would make
  // it a string.
  auto report = parse_cli_json_output(utf8_lossy(run->stdout_bytes));
  ipc::JsonWriter w;
  w.begin_object().field("path", brain).key("report").raw(report ? report->text : std::string("{}")).end_object();
  return ipc::JsonText{w.take()};
}

}  // namespace vorn::commands::brain::queries
