#include "commands/chat/cli_chat_run.hpp"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/owned_thread.hpp"
#include "base/runtime.hpp"
#include "base/text/json_nesting.hpp"
#include "base/text/white_space.hpp"
#include "commands/agent/lifecycle.hpp"
#include "commands/agent/line_reader.hpp"
#include "platform/process/path_search.hpp"
#include "platform/process/pipes.hpp"
#include "platform/process/process.hpp"

namespace vorn::commands::chat {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::chrono::milliseconds LINE_WAIT{1000};         // one wait of the reading loop
constexpr std::chrono::milliseconds DRAIN_GAP{200};          // reading on after the tool exited
constexpr std::chrono::milliseconds EXIT_WAIT_STEP{3600000};  // the wait for the tool's end has no limit
constexpr std::chrono::milliseconds STDERR_JOIN_LIMIT{2000};

const char* tool_name(ChatTool tool) { return tool == ChatTool::Claude ? "claude" : "codex"; }
const char* inner_name(ChatTool tool) {
  return tool == ChatTool::Claude ? "claude_chat_stream_inner" : "codex_chat_stream_inner";
}

// The running tool of one chat. Letting go of it (at the end of the run, or
// while an exception leaves it) drops the registration, then ends the tool's
// whole tree and reaps it.
class ChatToolOwner {
 public:
  ChatToolOwner(std::shared_ptr<AgentPidState> pids, std::string key) : pids_(std::move(pids)), key_(std::move(key)) {}
  ChatToolOwner(const ChatToolOwner&) = delete;
  ChatToolOwner& operator=(const ChatToolOwner&) = delete;
  ~ChatToolOwner() {
    try {
      end_process();
    } catch (...) {
      // Nothing of the clean-up may escape a destructor.
    }
  }

  void adopt(platform::Child child) {
    child_ = std::move(child);
    if (pids_) {
      agent::track_agent_pid(*pids_, key_, child_);
      tracked_ = true;
    }
  }
  platform::Child& child() { return child_; }

  // From here on a cancel no longer reaches the tool. Done while the tool is
  // unreaped, so its pid cannot belong to another process yet.
  void untrack() {
    if (tracked_ && pids_) agent::untrack_agent_pid(*pids_, key_, static_cast<ProcessId>(child_.pid()));
    tracked_ = false;
  }

  // Ends what is left of the tree (the tool, or what it left behind holding
  // its pipes) and reaps the tool: its exit status.
  platform::ExitStatus end_process() {
    if (!child_.valid()) return status_;
    untrack();
    status_ = child_.kill_tree_and_reap();
    child_ = platform::Child();
    return status_;
  }

 private:
  std::shared_ptr<AgentPidState> pids_;
  std::string key_;
  platform::Child child_;
  bool tracked_ = false;
  platform::ExitStatus status_{};
};

void send_error(const CliChatJob& job, std::string_view text) { job.app.emit(job.channels.error, json(text)); }

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Reads one stdout line: sends its chunks and actions; answers the error
// text when the line is an error result (the run then ends).
std::optional<std::string> handle_line(const CliChatJob& job, bool& text_seen, std::string_view raw) {
  std::string_view trimmed = trim_white_space(raw);
  if (trimmed.empty() || json_nests_deeper_than(trimmed)) return std::nullopt;
  json line = json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
  if (line.is_discarded()) return std::nullopt;
  const std::string* type = nullptr;
  if (line.is_object()) {
    auto t = line.find("type");
    if (t != line.end() && t->is_string()) type = &t->get_ref<const std::string&>();
  }
  if (job.tool == ChatTool::Codex && type && (*type == "error" || *type == "stream_error")) return std::nullopt;

  if (job.tool == ChatTool::Claude) {
    for (const auto& thinking : assistant_thinking_blocks(line))
      job.app.emit(job.channels.chunk, json(format_reasoning_chunk(thinking)));
  }
  for (const auto& text : join_assistant_text(text_seen, line)) job.app.emit(job.channels.chunk, json(text));
  if (job.tool == ChatTool::Claude) {
    for (const auto& use : assistant_tool_uses(line)) job.app.emit_json_text(job.channels.action, ipc::to_json_text(use));
  }

  if (type && *type == "result") {
    auto is_error = line.find("is_error");
    if (is_error != line.end() && is_error->is_boolean() && is_error->get<bool>()) {
      auto result = line.find("result");
      if (result != line.end() && result->is_string()) return result->get<std::string>();
      return fmt::format("{} error", tool_name(job.tool));
    }
  }
  return std::nullopt;
}

}  // namespace

ClaudeChatMode claude_chat_mode(const std::optional<std::string>& mode) {
  if (mode && mode->size() == 4) {
    if (*mode == "edit") return ClaudeChatMode{"acceptEdits", false, true};
    if (*mode == "plan") return ClaudeChatMode{"plan", false, true};
  }
  return ClaudeChatMode{"default", true, false};
}

std::vector<std::string> claude_chat_args(std::string_view model, const ClaudeChatMode& mode,
                                          std::string_view working_folder) {
  std::vector<std::string> args{"-p",
                                "--model",
                                std::string(model),
                                "--output-format",
                                "stream-json",
                                "--verbose",
                                "--strict-mcp-config",
                                "--setting-sources",
                                "local",
                                "--permission-mode",
                                mode.permission_mode};
  if (mode.disallow_writes) {
    for (const char* tool : {"Write", "Edit", "MultiEdit", "NotebookEdit"}) {
      args.emplace_back("--disallowedTools");
      args.emplace_back(tool);
    }
  }
  if (!working_folder.empty() && mode.add_dir) {
    args.emplace_back("--add-dir");
    args.emplace_back(working_folder);
  }
  return args;
}

std::vector<std::string> codex_chat_args(const std::optional<std::string>& model) {
  std::vector<std::string> args{"exec", "--json", "--skip-git-repo-check"};
  if (model && !model->empty()) {
    args.emplace_back("--model");
    args.emplace_back(*model);
  }
  return args;
}

std::string chat_exit_status_text(std::optional<std::int32_t> exit_code, int signal) {
  if (!exit_code) return platform::ExitStatus{.code = -1, .signal = signal}.describe();
  const auto bits = static_cast<std::uint32_t>(*exit_code);
  if (bits & 0x80000000u) return fmt::format("exit code: {:#x}", bits);
  return fmt::format("exit code: {}", *exit_code);
}

CliChatJob claude_chat_job(const AppHandle& app, std::string_view id, const std::optional<std::string>& model,
                           const std::optional<std::string>& system,
                           const std::vector<ipc::records::ChatMessageReq>& messages,
                           const std::optional<std::string>& mode, std::shared_ptr<AgentPidState> pids) {
  CliChatJob job;
  job.tool = ChatTool::Claude;
  job.app = app;
  job.channels = chat_channels(id);
  job.key = claude_chat_key(id);
  job.prompt = flatten_chat_prompt(system, messages);
  job.model_label = model && !model->empty() ? *model : std::string(DEFAULT_CLAUDE_CHAT_MODEL);
  job.working_folder = chat_working_folder(app);
  job.args = claude_chat_args(job.model_label, claude_chat_mode(mode), job.working_folder);
  job.pids = std::move(pids);
  return job;
}

CliChatJob codex_chat_job(const AppHandle& app, std::string_view id, const std::optional<std::string>& model,
                          const std::optional<std::string>& system,
                          const std::vector<ipc::records::ChatMessageReq>& messages,
                          std::shared_ptr<AgentPidState> pids) {
  CliChatJob job;
  job.tool = ChatTool::Codex;
  job.app = app;
  job.channels = chat_channels(id);
  job.key = codex_chat_key(id);
  job.prompt = flatten_chat_prompt(system, messages);
  job.model_label = model && !model->empty() ? *model : std::string("default");
  job.working_folder = chat_working_folder(app);
  job.args = codex_chat_args(model);
  job.pids = std::move(pids);
  return job;
}

void run_cli_chat(CliChatJob job) {
  const char* tool = tool_name(job.tool);
  const char* inner = inner_name(job.tool);
  ChatToolOwner owner(job.pids, job.key);

  // 1-3. The command line; the tool starts in the working folder when there
  // is one, in a session of its own, every stream a pipe.
  platform::SpawnOptions options;
  const std::string program = platform::resolve_executable_on_path(tool);
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), job.args.begin(), job.args.end());
  if (!job.working_folder.empty()) options.cwd = job.working_folder;
  options.stdin_mode = platform::StdinMode::Pipe;
  options.stdout_mode = platform::OutputMode::Pipe;
  options.stderr_mode = platform::OutputMode::Pipe;
  options.session = platform::SessionMode::NewSession;

  // 4. Started, or the chat ends here with nothing tracked.
  const auto start = Clock::now();
  auto started = platform::Child::spawn(options);
  if (!started) {
    send_error(job, fmt::format("{} spawn failed: {}", tool, started.error()));
    return;
  }
  // 5, 6.
  VLOG_INFO(CHAT_LOG_TARGET, "{}: spawned pid_key={} program={} model={} prompt_bytes={}", inner, job.key, program,
            job.model_label, job.prompt.size());
  owner.adopt(std::move(*started));
  platform::Child& child = owner.child();

  // 7, 8, and the stdout reader. A thread that cannot be made ends the chat:
  // the owner ends the tool and drops its registration. The threads belong
  // to this run: on every way out the channel goes first (a reader waiting
  // for room lets go), then they are stopped and joined.
  platform::ReaderThread<std::string> stderr_reader;
  std::jthread writer, reader;
  auto [line_tx, lines] = agent::make_line_channel();
  try {
    writer = spawn_owned_thread("chat-stdin", [prompt = job.prompt, fd = child.take_stdin()](
                                                  std::stop_token stop) mutable {
      platform::write_stdin_and_close(std::move(prompt), std::move(fd), std::move(stop));
    });
    stderr_reader = platform::start_drain_thread(child.take_stderr(), CHAT_STDERR_TAIL_BYTES);
    reader = spawn_owned_thread("chat-stdout", [fd = child.take_stdout(), tx = std::move(line_tx)](
                                                   std::stop_token stop) mutable {
      agent::agent_stdout_line_reader(std::move(fd), std::move(tx), std::move(stop));
    });
  } catch (const std::system_error& e) {
    VLOG_ERROR(CHAT_LOG_TARGET, "{}: could not start a thread for pid_key={}: {}", inner, job.key, e.what());
    owner.end_process();
    send_error(job, fmt::format("{}: could not start a thread for the chat: {}", tool, e.what()));
    return;
  }

  // 9. The output, line by line.
  bool text_seen = false;
  std::string line;
  auto take = [&](const std::string& l) -> bool {
    auto failure = handle_line(job, text_seen, l);
    if (!failure) return true;
    owner.untrack();
    send_error(job, *failure);
    return false;
  };
  for (;;) {
    RecvStatus got = lines.recv_for(line, LINE_WAIT);
    if (got == RecvStatus::Value) {
      if (!take(line)) return;  // an error result: the owner ends the tool
      continue;
    }
    if (got == RecvStatus::Closed) break;
    if (child.handle().has_exited()) {
      // The tool is gone but something it left behind may hold the output
      // open: what still comes in quick succession is read, then no more.
      while (lines.recv_for(line, DRAIN_GAP) == RecvStatus::Value) {
        if (!take(line)) return;
      }
      break;
    }
  }

  // 10-12. The tool's end, without a time limit; the registration goes
  // before the reap.
  while (!child.handle().wait_exited_for(EXIT_WAIT_STEP)) {
  }
  const platform::ExitStatus status = owner.end_process();
  std::string tail = platform::join_drain_thread_with_deadline(std::move(stderr_reader), STDERR_JOIN_LIMIT)
                         .value_or(std::string());
  const std::uint64_t ms = elapsed_ms(start);
  const std::optional<int> code = status.exit_code();
  if (code && *code == 0) {
    VLOG_INFO(CHAT_LOG_TARGET, "{}: pid_key={} completed in {}ms exit_code={}", inner, job.key, ms, *code);
    job.app.emit_json_text(job.channels.done, done_payload_text(0, 0));
    return;
  }
  const std::string status_text = chat_exit_status_text(code, status.signal);
  VLOG_WARN(CHAT_LOG_TARGET, "{}: pid_key={} exited non-zero after {}ms exit_code={}", inner, job.key, ms,
            code ? fmt::format("{}", *code) : status_text);
  std::string_view trimmed = trim_white_space(tail);
  if (!trimmed.empty()) {
    send_error(job, fmt::format("{} error: {}", tool, trimmed));
  } else {
    send_error(job, fmt::format("{} exited with status {}", tool, status_text));
  }
}

void spawn_cli_chat(CliChatJob job) {
  runtime().spawn_blocking([job = std::move(job)]() mutable {
    const AppHandle app = job.app;
    const std::string error = job.channels.error;
    const char* inner = inner_name(job.tool);
    try {
      run_cli_chat(std::move(job));
    } catch (const std::exception& e) {
      // The owner has ended the tool and dropped its registration on the way
      // out; the chat still ends with one error event.
      VLOG_ERROR(CHAT_LOG_TARGET, "{}: the chat run failed: {}", inner, e.what());
      app.emit(error, json(fmt::format("chat run failed: {}", e.what())));
    }
  });
}

}  // namespace vorn::commands::chat
