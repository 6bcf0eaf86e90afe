#include "commands/agent/mission.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/text/white_space.hpp"
#include "commands/agent/extra_roots.hpp"
#include "commands/agent/lifecycle.hpp"
#include "commands/agent/line_reader.hpp"
#include "ipc/path_guard.hpp"
#include "platform/process/path_search.hpp"
#include "platform/process/pipes.hpp"
#include "platform/process/process.hpp"

namespace vorn::commands::agent {

namespace {

constexpr const char* TARGET = "app_lib::commands::agent::run";
constexpr int DEADLINE_HOURS_SHOWN = 6;
constexpr std::chrono::milliseconds STDERR_JOIN_LIMIT{2000};

using Clock = std::chrono::steady_clock;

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

void send_error(const AgentMissionJob& job, std::string_view text) {
  job.app.emit(job.error_event, nlohmann::json(text));
}

// What a run holds while it runs. Its end (at the end of the run, or while
// an exception leaves it) kills the tool's whole tree, reaps the tool,
// drops its registration, removes the per-mission files and, last, gives
// the slot back. Each step happens once.
class MissionOwner {
 public:
  MissionOwner(std::shared_ptr<AgentPidState> pids, std::string key, std::optional<limits::SlotGuard> slot)
      : pids_(std::move(pids)), key_(std::move(key)), slot_(std::move(slot)) {}
  MissionOwner(const MissionOwner&) = delete;
  MissionOwner& operator=(const MissionOwner&) = delete;
  ~MissionOwner() {
    try {
      end_process();
      remove_files();
    } catch (...) {
      // Nothing of the clean-up may escape a destructor.
    }
  }

  void remember_file(std::filesystem::path p) { files_.push_back(std::move(p)); }

  void adopt(platform::Child child) {
    child_ = std::move(child);
    if (pids_) {
      track_agent_pid(*pids_, key_, static_cast<ProcessId>(child_.pid()));
      tracked_ = true;
    }
  }
  platform::Child& child() { return child_; }

  // Drops the registration: from here on agent_run_kill no longer reaches
  // the tool. Done while the tool is still unreaped, so its pid cannot have
  // been handed to another process yet.
  void untrack() {
    if (tracked_ && pids_) untrack_agent_pid(*pids_, key_, static_cast<ProcessId>(child_.pid()));
    tracked_ = false;
  }

  // Ends what is left of the tool's tree (a process it left behind that may
  // still hold its output open), then reaps the tool: its exit status.
  platform::ExitStatus end_process() {
    if (!child_.valid()) return status_;
    untrack();
    child_.handle().kill_tree();
    status_ = child_.kill_tree_and_reap();
    child_ = platform::Child();
    return status_;
  }

  void remove_files() {
    for (const auto& f : files_) {
      std::error_code ec;
      std::filesystem::remove(f, ec);
    }
    files_.clear();
  }

 private:
  std::shared_ptr<AgentPidState> pids_;
  std::string key_;
  std::optional<limits::SlotGuard> slot_;  // destroyed last
  std::vector<std::filesystem::path> files_;
  platform::Child child_;
  bool tracked_ = false;
  platform::ExitStatus status_{};
};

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

std::string mission_prompt(std::string_view tool, const std::optional<std::string>& system, std::string_view task) {
  if (tool == "claude" && system && !system->empty()) return fmt::format("[System]\n{}\n\n[User]\n{}", *system, task);
  return std::string(task);
}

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
  std::vector<std::string> args{"-p", "--model", job.model, "--output-format", "stream-json", "--verbose"};
  const std::string flag = permission_mode_cli_flag(job.permission_mode);
  if (flag == "--permission-mode=acceptEdits") {
    args.insert(args.end(), {"--permission-mode", "acceptEdits"});
  } else if (flag == "--permission-mode=plan") {
    args.insert(args.end(), {"--permission-mode", "plan"});
  } else if (flag == "--dangerously-skip-permissions") {
    args.emplace_back("--dangerously-skip-permissions");
  }
  if (mcp_config) args.insert(args.end(), {"--mcp-config", mcp_config->string(), "--strict-mcp-config"});
  std::vector<std::string> allowed = job.allowed_tools.value_or(std::vector<std::string>{});
  if (mcp_config) allowed.emplace_back(BRAIN_SEARCH_TOOL);
  if (!allowed.empty()) args.insert(args.end(), {"--allowedTools", join_spaced(allowed)});
  if (job.denied_tools && !job.denied_tools->empty())
    args.insert(args.end(), {"--disallowedTools", join_spaced(*job.denied_tools)});
  if (job.session_id && !job.session_id->empty()) args.insert(args.end(), {"--resume", *job.session_id});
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
  std::string_view tail = trim_white_space(stderr_tail);
  if (!tail.empty()) return fmt::format("agent_run error: {}", tail);
  return fmt::format("agent_run: '{}' exited with code {}", job.tool, exit_code);
}

void run_agent_mission(AgentMissionJob job) {
  MissionOwner owner(job.pids, job.id, std::move(job.slot));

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
    if (mcp) owner.remember_file(*mcp);
    std::optional<std::filesystem::path> settings;
    if (!job.extra_roots.empty()) {
      settings = build_extra_roots_settings_config(job.id, job.extra_roots);
      if (settings) {
        owner.remember_file(*settings);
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

  // 4, 5. Start it in the working folder, every stream a pipe.
  options.cwd = job.worktree;
  options.stdin_mode = platform::StdinMode::Pipe;
  options.stdout_mode = platform::OutputMode::Pipe;
  options.stderr_mode = platform::OutputMode::Pipe;
  options.session = platform::SessionMode::NewSession;
  auto started = platform::Child::spawn(options);
  if (!started) {
    send_error(job, fmt::format("agent_run: spawn '{}' failed: {}", job.tool, started.error()));
    return;  // the owner removes the files and frees the slot
  }
  const auto start = Clock::now();
  const auto deadline = start + job.limits.deadline;

  // 6. Registered from here until the tool is reaped.
  owner.adopt(std::move(*started));
  platform::Child& child = owner.child();
  const int pid = child.pid();

  // 7, 8, 9. Prompt in, stderr tail, stdout lines.
  std::thread(platform::write_stdin_and_close, mission_prompt(job.tool, job.system, job.task), child.take_stdin())
      .detach();
  auto stderr_reader = platform::start_drain_thread(child.take_stderr(), STDERR_TAIL_BYTES);
  auto [line_tx, lines] = make_channel<std::string>();
  std::thread(agent_stdout_line_reader, child.take_stdout(), std::move(line_tx)).detach();

  MissionStreamState state;
  const StepSink send_step = [&job](const AgentStepPayload& step) {
    job.app.emit_json_text(job.step_event, ipc::to_json_text(step));
  };
  // Hands over lines that arrive with at most `gap` between them, until the
  // channel closes or `until` passes.
  auto drain = [&](std::chrono::milliseconds gap, Clock::time_point until) {
    std::string line;
    for (;;) {
      auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return;
      if (lines.recv_for(line, std::min<Clock::duration>(gap, left)) != RecvStatus::Value) return;
      parse_agent_stream_line(state, line, send_step);
    }
  };

  // 10. The main loop; the deadline is checked on every turn.
  bool timed_out = false;
  std::string line;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      VLOG_WARN(TARGET, "agent_run: mission {} exceeded the {}s hard deadline \u2014 tree-killing pid {}", job.id,
                std::chrono::duration_cast<std::chrono::seconds>(job.limits.deadline).count(), pid);
      child.handle().kill_tree();
      drain(job.limits.drain_wait, Clock::now() + job.limits.kill_drain);
      timed_out = true;
      break;
    }
    auto wait = std::min<Clock::duration>(job.limits.line_wait, deadline - now);
    RecvStatus got = lines.recv_for(line, wait);
    if (got == RecvStatus::Value) {
      parse_agent_stream_line(state, line, send_step);
      continue;
    }
    if (got == RecvStatus::Closed) break;
    if (child.handle().has_exited()) {
      // The tool is gone but something it left may hold the output open.
      drain(job.limits.drain_wait, Clock::time_point::max());
      break;
    }
  }

  // 11. The tool's end, bounded by the deadline like every other wait.
  if (!child.handle().has_exited()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !child.handle().wait_exited_for(left)) {
      if (!timed_out) {
        VLOG_WARN(TARGET, "agent_run: mission {} exceeded the {}s hard deadline \u2014 tree-killing pid {}", job.id,
                  std::chrono::duration_cast<std::chrono::seconds>(job.limits.deadline).count(), pid);
        timed_out = true;
      }
    }
  }
  // 14 before the reap: the registration goes while the pid is still ours.
  platform::ExitStatus status = owner.end_process();
  const std::int32_t exit_code = status.exit_code().value_or(-1);

  // 12, 13.
  owner.remove_files();
  std::string tail = platform::join_drain_thread_with_deadline(std::move(stderr_reader), STDERR_JOIN_LIMIT)
                         .value_or(std::string());

  // 15 - 18.
  AgentRunResultPayload done;
  done.result = mission_result_text(state);
  done.exit_code = exit_code;
  done.duration_ms = elapsed_ms(start);
  done.input_tokens = state.input_tokens;
  done.output_tokens = state.output_tokens;
  done.cost_usd = state.cost_usd;
  done.tool_count = state.tool_count;
  done.cache_read_input_tokens = state.cache_read_input_tokens;
  done.session_id = state.session_id;
  job.app.emit_json_text(job.done_event, ipc::to_json_text(done));
  if (auto failure = mission_failure_text(job, state, exit_code, timed_out, tail)) send_error(job, *failure);

  // 19. The channel closes with `lines`; the slot goes back with the owner.
}

void agent_mission_thread(AgentMissionJob job) {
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
    // The owner already dropped the registration on its way out.
    AgentRunResultPayload done;
    done.result = fmt::format("Mission thread panicked: {}", text);
    app.emit_json_text(done_event, ipc::to_json_text(done));
    app.emit(error_event, nlohmann::json(fmt::format("agent_run: mission '{}' thread panicked: {}", id, text)));
  }
}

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
  if (!services || !services->build_mcp_config) return std::nullopt;
  return services->build_mcp_config(mission_id, link);
}

namespace {

Result<void> launch(const AppHandle& app, const ipc::records::AgentRunRequest& req,
                    std::shared_ptr<AgentPidState> pids, ProjectState* project, ProjectRegistry& registry,
                    const MissionLimits& limits) {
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
  job.extra_roots = std::move(*extra);
  // 7. Taken now, never refreshed during the run.
  if (project) job.brain = snapshot_mission_brain(app, *project);
  job.pids = std::move(pids);
  job.limits = limits;
  // 8.
  job.slot = limits::MISSION_SLOTS.try_acquire();
  if (!job.slot)
    return err(fmt::format("agent_run: mission limit reached ({} concurrent missions active)",
                           limits::MISSION_SLOTS.max()));
  // 9. A thread that cannot be made frees the slot with the job.
  try {
    std::thread(agent_mission_thread, std::move(job)).detach();
  } catch (const std::system_error& e) {
    VLOG_ERROR(TARGET, "agent_run: could not start the mission thread for '{}': {}", req.id, e.what());
    return err(fmt::format("agent_run: could not start the mission thread: {}", e.what()));
  }
  return {};
}

}  // namespace

Result<void> agent_run(const AppHandle& app, const ipc::records::AgentRunRequest& req,
                       std::shared_ptr<AgentPidState> pids, ProjectState& project, ProjectRegistry& registry) {
  return launch(app, req, std::move(pids), &project, registry, MissionLimits{});
}

Result<void> agent_run_with_limits(const AppHandle& app, const ipc::records::AgentRunRequest& req,
                                   std::shared_ptr<AgentPidState> pids, ProjectRegistry& registry,
                                   const MissionLimits& limits) {
  return launch(app, req, std::move(pids), nullptr, registry, limits);
}

}  // namespace vorn::commands::agent
