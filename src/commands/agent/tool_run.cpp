#include "commands/agent/tool_run.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "base/channel.hpp"
#include "base/owned_thread.hpp"
#include "commands/agent/lifecycle.hpp"
#include "commands/agent/line_reader.hpp"
#include "platform/process/pipes.hpp"

namespace vorn::commands::agent {

namespace {

// How long the stderr drain may take once the tool is gone.
constexpr std::chrono::milliseconds STDERR_JOIN_LIMIT{2000};

}  // namespace

ToolRun::ToolRun(std::shared_ptr<AgentPidState> pids, std::string key, std::optional<limits::SlotGuard> slot)
    : pids_(std::move(pids)), key_(std::move(key)), slot_(std::move(slot)) {}

ToolRun::~ToolRun() {
  try {
    end_process();
    remove_files();
  } catch (...) {
    // Nothing of the clean-up may escape a destructor.
  }
}

void ToolRun::remember_file(std::filesystem::path file) { files_.push_back(std::move(file)); }

Result<void> ToolRun::start(platform::SpawnOptions options) {
  options.stdin_mode = platform::StdinMode::Pipe;
  options.stdout_mode = platform::OutputMode::Pipe;
  options.stderr_mode = platform::OutputMode::Pipe;
  options.session = platform::SessionMode::NewSession;
  auto started = platform::Child::spawn(options);
  if (!started) return err(started.error());
  started_ = Clock::now();
  child_ = std::move(*started);
  pid_ = child_.pid();
  if (pids_) {
    track_agent_pid(*pids_, key_, child_);
    tracked_ = true;
  }
  return {};
}

void ToolRun::untrack() {
  if (tracked_ && pids_) untrack_agent_pid(*pids_, key_, static_cast<ProcessId>(pid_));
  tracked_ = false;
}

// Ends what is left of the tool's tree (a process it left behind that may
// still hold its output open), then reaps the tool: its exit status. The
// registration goes first, while the pid is still ours.
platform::ExitStatus ToolRun::end_process() {
  if (!child_.valid()) return status_;
  untrack();
  child_.handle().kill_tree();
  status_ = child_.kill_tree_and_reap();
  child_ = platform::Child();
  return status_;
}

void ToolRun::remove_files() {
  for (const auto& f : files_) {
    std::error_code ec;
    std::filesystem::remove(f, ec);
  }
  files_.clear();
}

ToolRunEnd ToolRun::follow(std::string prompt, const MissionLimits& limits,
                           const std::function<void(const std::string& line)>& on_line,
                           const std::function<void(int pid)>& on_deadline) {
  ToolRunEnd end;
  const auto deadline = started_ + limits.deadline;
  platform::ChildHandle tool = child_.handle();

  // Prompt in, stderr tail, stdout lines.
  writer_ = spawn_owned_thread("agent-stdin", [prompt = std::move(prompt), fd = child_.take_stdin()](
                                                   std::stop_token stop) mutable {
    platform::write_stdin_and_close(std::move(prompt), std::move(fd), std::move(stop));
  });
  auto stderr_reader = platform::start_drain_thread(child_.take_stderr(), STDERR_TAIL_BYTES);
  auto [line_tx, lines] = make_line_channel();
  reader_ = spawn_owned_thread("agent-stdout", [fd = child_.take_stdout(), tx = std::move(line_tx)](
                                                   std::stop_token stop) mutable {
    agent_stdout_line_reader(std::move(fd), std::move(tx), std::move(stop));
  });

  // Hands over lines that arrive with at most `gap` between them, until the
  // channel closes or `until` passes.
  std::string line;
  auto drain = [&](std::chrono::milliseconds gap, Clock::time_point until) {
    for (;;) {
      auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return;
      if (lines.recv_for(line, std::min<Clock::duration>(gap, left)) != RecvStatus::Value) return;
      on_line(line);
    }
  };

  // The main loop; the deadline is checked on every turn.
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      on_deadline(pid_);
      tool.kill_tree();
      drain(limits.drain_wait, Clock::now() + limits.kill_drain);
      end.timed_out = true;
      break;
    }
    auto wait = std::min<Clock::duration>(limits.line_wait, deadline - now);
    RecvStatus got = lines.recv_for(line, wait);
    if (got == RecvStatus::Value) {
      on_line(line);
      continue;
    }
    if (got == RecvStatus::Closed) break;
    if (tool.has_exited()) {
      // The tool is gone but something it left may hold the output open.
      drain(limits.drain_wait, Clock::time_point::max());
      break;
    }
  }

  // The tool's end, bounded by the deadline like every other wait: a tool
  // that closed its output but keeps running is killed with its tree there.
  if (!tool.has_exited()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !tool.wait_exited_for(left)) {
      if (!end.timed_out) {
        on_deadline(pid_);
        end.timed_out = true;
      }
    }
  }
  end.exit_code = end_process().exit_code().value_or(-1);
  end.stderr_tail = platform::join_drain_thread_with_deadline(std::move(stderr_reader), STDERR_JOIN_LIMIT)
                        .value_or(std::string());
  // Lines still coming are dropped: the reader and the writer stop here.
  lines.close();
  stop_and_join(reader_);
  stop_and_join(writer_);
  return end;
}

}  // namespace vorn::commands::agent
