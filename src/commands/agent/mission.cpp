/*
 * Runs one agent mission from request to final events. launch checks the request, copies what the
 * run needs into a job, takes a slot and starts a thread; agent_mission_thread wraps
 * run_agent_mission there and turns an exception into events. The run builds the command line,
 * starts the tool, feeds its output lines to the stream parser and reports the gathered state. The
 * job owns the mission's data, so nothing in the thread depends on the caller's request. A launch
 * that succeeds means the thread was started, and later failures arrive as events.
 */
#include "commands/agent/mission.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/text/white_space.hpp"
#include "commands/agent/extra_roots.hpp"
#include "commands/agent/lifecycle.hpp"
#include "commands/agent/option_value.hpp"
#include "ipc/path_guard.hpp"
#include "platform/process/path_search.hpp"
#include "platform/process/process.hpp"

namespace vorn::commands::agent {

namespace {

constexpr const char* TARGET = "app_lib::commands::agent::run";
constexpr int DEADLINE_HOURS_SHOWN = 6;

using Clock = std::chrono::steady_clock;

// Builds the single argument that carries a tool list: {"Read", "Grep"} gives "Read Grep". An
// empty list gives an empty text, so callers test for that before adding the option.
std::string join_spaced(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out.push_back(' ');
    out += item;
  }
  return out;
}

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The payload is a bare JSON string, unlike the done event, which carries an object.
void send_error(const AgentMissionJob& job, std::string_view text) {
  job.app.emit(job.error_event, nlohmann::json(text));
}

enum class ToolKind { Claude, Codex };

}  // namespace

void AgentRunResultPayload::write_json(ipc::JsonWriter& w) const {
  w.begin_object();
  w.field("result", result);
  w.field("exit_code", static_cast<std::int64_t>(exit_code));
  w.field("duration_ms", duration_ms);
  w.field("input_tokens", input_tokens);
  w.field("output_tokens", output_tokens);
  w.field("cost_usd", cost_usd);
  w.field("tool_count", static_cast<std::uint64_t>(tool_count));
  w.field("cache_read_input_tokens", cache_read_input_tokens);
  w.field("session_id", session_id);
  w.end_object();
}

// Only `claude` gets the system text, placed in front of the task under its own heading. For any
// other tool, or an absent or empty system text, the prompt is the task alone.
std::string mission_prompt(std::string_view tool, const std::optional<std::string>& system, std::string_view task) {
  if (tool == "claude" && system && !system->empty()) return fmt::format("[System]\n{}\n\n[User]\n{}", *system, task);
  return std::string(task);
}

// Only the model is carried over: permission mode, tool lists, session id and extra roots of the
// job have no effect on a `codex` run. An empty model leaves the option out, so the tool picks its
// own.
std::vector<std::string> codex_mission_args(std::string_view model) {
  std::vector<std::string> args{"exec", "--json", "--skip-git-repo-check"};
  if (!model.empty()) {
    args.emplace_back("--model");
    args.emplace_back(model);
  }
  return args;
}

std::vector<std::string> claude_mission_args(const AgentMissionJob& job,
                                             const std::optional<std::filesystem::path>& mcp_config,
                                             const std::optional<std::filesystem::path>& roots_settings) {
  // In print mode `claude` accepts stream-json output only together with --verbose, so the two
  // must stay together. The prompt is not among these arguments; it is handed to ToolRun::follow.
  std::vector<std::string> args{"-p", "--model", job.model, "--output-format", "stream-json", "--verbose"};
  // The mode goes through its flag form first: "plan" becomes "--permission-mode" and "plan" as
  // two arguments, while "default" becomes the empty flag and adds none.
  auto permission = permission_flag_args(permission_mode_cli_flag(job.permission_mode));
  args.insert(args.end(), permission.begin(), permission.end());
  if (mcp_config) args.insert(args.end(), {"--mcp-config", mcp_config->string(), "--strict-mcp-config"});
  std::vector<std::string> allowed = job.allowed_tools.value_or(std::vector<std::string>{});
  // The search tool is allowed only when its server configuration is passed too. It is added to a
  // copy, so a request without allowed tools still gets an --allowedTools option holding this one
  // name.
  if (mcp_config) allowed.emplace_back(BRAIN_SEARCH_TOOL);
  if (!allowed.empty()) args.insert(args.end(), {"--allowedTools", join_spaced(allowed)});
  if (job.denied_tools && !job.denied_tools->empty())
    args.insert(args.end(), {"--disallowedTools", join_spaced(*job.denied_tools)});
  // An empty session id counts as absent; otherwise --resume would be followed by an empty
  // argument.
  if (job.session_id && !job.session_id->empty()) args.insert(args.end(), {"--resume", *job.session_id});
  // Roots are opened only along with the settings file that denies writing under them. Without
  // that file neither goes on the command line, and the mission runs without the extra folders.
  if (!job.extra_roots.empty() && roots_settings) {
    auto more = extra_roots_cli_args(job.extra_roots, *roots_settings);
    args.insert(args.end(), more.begin(), more.end());
  }
  return args;
}

std::string mission_result_text(const MissionStreamState& state) {
  if (state.result_text.empty()) return fmt::format("Agent completed (tool calls: {})", state.tool_count);
  return shorten_to_bytes(state.result_text, RESULT_TEXT_MAX_BYTES);
}

// Picks one cause, the most telling first: deadline, then the tool's own is_error, then its
// standard error, then the bare exit code. Exit code 0 with is_error set is still a failure; exit
// code 0 without it ends the check before the others are looked at.
std::optional<std::string> mission_failure_text(const AgentMissionJob& job, const MissionStreamState& state,
                                                std::int32_t exit_code, bool timed_out,
                                                std::string_view stderr_tail) {
  if (exit_code == 0 && !state.is_error) return std::nullopt;
  if (timed_out)
    return fmt::format("agent_run: mission '{}' exceeded the {}h hard deadline and was terminated", job.id,
                       DEADLINE_HOURS_SHOWN);
  if (state.is_error)
    return fmt::format("agent_run: {} reported is_error in its result \u2014 {}", job.tool,
                       mission_result_text(state));
  // Trimmed before the test, so standard error holding only white space falls through to the exit
  // code message.
  std::string_view tail = trim_white_space(stderr_tail);
  if (!tail.empty()) return fmt::format("agent_run error: {}", tail);
  return fmt::format("agent_run: '{}' exited with code {}", job.tool, exit_code);
}

void run_agent_mission(AgentMissionJob job) {
  // Takes over the slot before the first check, so the early returns below give it back as well.
  ToolRun run(job.pids, job.id, std::move(job.slot));

  // 1. The tool, by exact name.
  ToolKind kind;
  if (job.tool == "claude") {
    kind = ToolKind::Claude;
  } else if (job.tool == "codex") {
    kind = ToolKind::Codex;
  } else {
    send_error(job, fmt::format("agent_run: unknown tool '{}'", job.tool));
    return;
  }

  // 2, 3. The command line, with the per-mission files of `claude`.
  platform::SpawnOptions options;
  options.argv.push_back(platform::resolve_executable_on_path(job.tool));
  std::vector<std::string> args;
  if (kind == ToolKind::Codex) {
    args = codex_mission_args(job.model);
  } else {
    std::optional<std::filesystem::path> mcp = build_brain_mcp_config(job.app, job.id, job.brain);
    // Remembered before the tool is started, so that a failed start also removes the file.
    if (mcp) run.remember_file(*mcp);
    std::optional<std::filesystem::path> settings;
    if (!job.extra_roots.empty()) {
      settings = build_extra_roots_settings_config(job.id, job.extra_roots);
      if (settings) {
        run.remember_file(*settings);
      } else {
        VLOG_WARN(TARGET,
                  "agent_run: mission {} requested {} extra readable root(s) but the settings file could not be "
                  "written \u2014 skipping cross-project read access entirely (fail-closed)",
                  job.id, job.extra_roots.size());
      }
    }
    args = claude_mission_args(job, mcp, settings);
  }
  options.argv.insert(options.argv.end(), args.begin(), args.end());

  // 4, 5, 6. Started in the working folder and registered until it is reaped.
  options.cwd = job.worktree;
  // A failed start, like an unknown tool, sends the error event alone; no done event follows, as
  // no run took place.
  if (auto started = run.start(std::move(options)); !started) {
    send_error(job, fmt::format("agent_run: spawn '{}' failed: {}", job.tool, started.error()));
    return;  // the run removes the files and frees the slot
  }

  // 7 - 11, 13, 14. Every line to the stream reader, to the tool's end.
  MissionStreamState state;
  // Holds the job by reference, which is fine because follow is called and returns within this
  // function.
  const StepSink send_step = [&job](const AgentStepPayload& step) {
    job.app.emit_json_text(job.step_event, ipc::to_json_text(step));
  };
  // The line callback fills `state` while follow runs; the totals below are read only after it has
  // returned, once the tool has ended.
  const ToolRunEnd end = run.follow(
      mission_prompt(job.tool, job.system, job.task), job.limits,
      [&](const std::string& line) { parse_agent_stream_line(state, line, send_step); },
      [&](int pid) {
        VLOG_WARN(TARGET, "agent_run: mission {} exceeded the {}s hard deadline \u2014 tree-killing pid {}", job.id,
                  std::chrono::duration_cast<std::chrono::seconds>(job.limits.deadline).count(), pid);
      });

  // 12.
  run.remove_files();

  // 15 - 18.
  AgentRunResultPayload done;
  done.result = mission_result_text(state);
  done.exit_code = end.exit_code;
  // Counted from the run's own start time, so the checks and file writing before the start are
  // left out.
  done.duration_ms = elapsed_ms(run.started_at());
  done.input_tokens = state.input_tokens;
  done.output_tokens = state.output_tokens;
  done.cost_usd = state.cost_usd;
  done.tool_count = state.tool_count;
  done.cache_read_input_tokens = state.cache_read_input_tokens;
  done.session_id = state.session_id;
  // Sent for failed runs too, with whatever the stream had given by then. A failed mission
  // therefore gives two events, done first and error second.
  job.app.emit_json_text(job.done_event, ipc::to_json_text(done));
  if (auto failure = mission_failure_text(job, state, end.exit_code, end.timed_out, end.stderr_tail))
    send_error(job, *failure);

  // 19. The slot goes back with the run.
}

void agent_mission_thread(AgentMissionJob job) {
  // Copied before the job is moved into the run: the handler below needs the names and the app
  // after the job is gone.
  const AppHandle app = job.app;
  const std::string id = job.id;
  const std::string done_event = job.done_event;
  const std::string error_event = job.error_event;
  const std::shared_ptr<AgentPidState> pids = job.pids;
  try {
    run_agent_mission(std::move(job));
  } catch (...) {
    const std::string text = panic_payload_text(panic_info_from(std::current_exception()));
    VLOG_ERROR(TARGET, "agent_run: mission '{}' thread panicked: {}", id, text);
    // The run already dropped the registration on its way out.
    AgentRunResultPayload done;
    // Only the text is set; the other fields keep the payload's defaults, since the stream state
    // was lost with the run.
    done.result = fmt::format("Mission thread panicked: {}", text);
    app.emit_json_text(done_event, ipc::to_json_text(done));
    app.emit(error_event, nlohmann::json(fmt::format("agent_run: mission '{}' thread panicked: {}", id, text)));
  }
}

// Without registered services the link stays at its defaults, and each hook is tested on its own,
// so one may be present without the other. Port and token come from a single call and so belong
// together.
MissionBrainLink snapshot_mission_brain(const AppHandle& app, ProjectState& project) {
  MissionBrainLink link;
  auto services = app.try_state<MissionBrainServices>();
  if (!services) return link;
  if (services->active_brain_dir) link.brain_dir = services->active_brain_dir(project);
  if (services->snapshot_connection) std::tie(link.port, link.token) = services->snapshot_connection(app);
  return link;
}

std::optional<std::filesystem::path> build_brain_mcp_config(const AppHandle& app, std::string_view mission_id,
                                                           const MissionBrainLink& link) {
  auto services = app.try_state<MissionBrainServices>();
  // No services or no hook means no configuration, and the mission goes on without the search
  // tool.
  if (!services || !services->build_mcp_config) return std::nullopt;
  return services->build_mcp_config(mission_id, link);
}

namespace {

// The order matters: every check that can refuse the request comes before the slot is taken, and
// the thread comes last. A refused request thus uses no slot and leaves nothing to undo.
Result<void> launch(const AppHandle& app, const ipc::records::AgentRunRequest& req,
                    std::shared_ptr<AgentPidState> pids, ProjectState* project, ProjectRegistry& registry,
                    const MissionLimits& limits) {
  // Values that follow an option of the tool must not read as options.
  for (auto check : {refuse_option_like("agent_run", "model", req.model),
                     refuse_option_like("agent_run", "session id", req.session_id.value_or(std::string())),
                     refuse_option_like("agent_run", "allowed tool", req.allowed_tools),
                     refuse_option_like("agent_run", "denied tool", req.denied_tools)})
    if (!check) return check;
  // 2. The working folder; the tool runs in the folder the guard resolved.
  auto worktree = ipc::guard_path(req.worktree_path, registry, ipc::PathUse::Git);
  if (!worktree) return err(worktree.error());
  // 3.
  auto roots = ipc::registered_project_roots(registry);
  if (!roots) return err("agent_run: project registry lock failed: " + roots.error());
  // 4.
  auto extra = validate_extra_readable_roots(req.extra_readable_roots.value_or(std::vector<std::string>{}), *roots);
  if (!extra) return err(extra.error());
  // 5, 6.
  AgentMissionJob job;
  job.app = app;
  job.step_event = step_event_name(req.id);
  job.done_event = fmt::format("agent://done/{}", req.id);
  job.error_event = fmt::format("agent://error/{}", req.id);
  job.id = req.id;
  job.tool = req.tool;
  job.model = req.model;
  job.task = req.task;
  job.worktree = std::move(*worktree);
  job.system = req.system;
  job.permission_mode = req.permission_mode;
  job.session_id = req.session_id;
  job.allowed_tools = req.allowed_tools;
  job.denied_tools = req.denied_tools;
  // These are the resolved folders, not the request's text. The deny rules and the --add-dir
  // arguments are both built from this list, so they name the same paths.
  job.extra_roots = std::move(*extra);
  // 7. Taken now, never refreshed during the run.
  if (project) job.brain = snapshot_mission_brain(app, *project);
  job.pids = std::move(pids);
  job.limits = limits;
  // 8.
  job.slots = agent_mission_slots(app);
  // Does not wait: at the limit the slot comes back empty and the request is refused instead of
  // queued.
  job.slot = job.slots->limiter.try_acquire();
  if (!job.slot)
    return err(fmt::format("agent_run: mission limit reached ({} concurrent missions active)",
                           job.slots->limiter.max()));
  // 9. A thread that cannot be made frees the slot with the job.
  try {
    // The lambda is mutable because the job is moved on out of it. The stop token is ignored, so a
    // stop request to the thread does not end a mission; its tool's end does.
    agent_run_threads().start("agent-mission", [job = std::move(job)](std::stop_token) mutable {
      agent_mission_thread(std::move(job));
    });
  } catch (const std::system_error& e) {
    // The id is read from the request because the job has already been moved into the lambda.
    VLOG_ERROR(TARGET, "agent_run: could not start the mission thread for '{}': {}", req.id, e.what());
    return err(fmt::format("agent_run: could not start the mission thread: {}", e.what()));
  }
  return {};
}

}  // namespace

// Runs with the default limits and passes the project, whose brain link is captured at launch.
Result<void> agent_run(const AppHandle& app, const ipc::records::AgentRunRequest& req,
                       std::shared_ptr<AgentPidState> pids, ProjectState& project, ProjectRegistry& registry) {
  return launch(app, req, std::move(pids), &project, registry, MissionLimits{});
}

// Passes no project, so the brain link keeps its defaults; the hook that builds the configuration
// is still asked and receives that link.
Result<void> agent_run_with_limits(const AppHandle& app, const ipc::records::AgentRunRequest& req,
                                   std::shared_ptr<AgentPidState> pids, ProjectRegistry& registry,
                                   const MissionLimits& limits) {
  return launch(app, req, std::move(pids), nullptr, registry, limits);
}

}  // namespace vorn::commands::agent
