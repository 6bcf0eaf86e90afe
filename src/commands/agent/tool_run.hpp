#pragma once
// One run of an agent tool, as missions and scheduled runs both run it.
//
// The tool starts with every stream a pipe, in a session of its own, and is
// registered in AgentPidState under the run's key (where agent_run_kill and
// the exit clean-up find it). The prompt goes to its stdin on a thread of its
// own, the last 64 KiB of its stderr are kept, and its stdout lines reach the
// run through an unbounded channel, one at a time. Following ends when the
// output ends, when the tool has exited and no line came for the drain wait
// (a process it left behind may hold the output open), or at the deadline,
// where the whole tree is killed and what is still on its way is drained for
// a short while. The deadline is checked on every turn of the loop and bounds
// every wait, the wait for the tool's end included.
//
// `ToolRun` owns what a run acquires: the process, its registration, the
// run's files and its mission slot. Whichever way the run ends
// (normal end, failure, deadline, an exception), the tool's whole tree is
// killed, the registration is dropped before the tool is reaped (so a kill by
// key never reaches a reused pid), the files are removed and, last, the slot
// is given back. Each step happens once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/limits/slot_limiter.hpp"
#include "base/result.hpp"
#include "ipc/states.hpp"
#include "platform/process/process.hpp"

namespace vorn::commands::agent {

// The time limits of a run; the defaults are the product's.
struct MissionLimits {
  std::chrono::milliseconds deadline{std::chrono::hours(6)};  // from just after the start
  std::chrono::milliseconds line_wait{1000};                  // one wait of the main loop
  std::chrono::milliseconds drain_wait{200};                  // one wait while draining
  std::chrono::milliseconds kill_drain{2000};                 // draining after the deadline kill
};

inline constexpr std::size_t STDERR_TAIL_BYTES = 65536;

// How following a tool ended.
struct ToolRunEnd {
  bool timed_out = false;
  std::int32_t exit_code = -1;  // -1: none (a signal ended the tool)
  std::string stderr_tail;      // empty when the drain failed or did not end in time
};

class ToolRun {
 public:
  using Clock = std::chrono::steady_clock;

  // `key`: the run's key in `pids` (none: not registered). `slot` is given
  // back after everything else (its limiter outlives the run).
  ToolRun(std::shared_ptr<AgentPidState> pids, std::string key,
          std::optional<limits::SlotGuard> slot = std::nullopt);
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;
  ~ToolRun();

  // A file of the run, removed when the run ends.
  void remember_file(std::filesystem::path file);

  // Starts the tool (every stream becomes a pipe, in a new session) and
  // registers it. Fails with the spawn's error text; nothing is registered
  // then.
  Result<void> start(platform::SpawnOptions options);

  // The instant just after the start, and the tool's pid.
  Clock::time_point started_at() const { return started_; }
  int pid() const { return pid_; }

  // Writes `prompt` to the tool's stdin, hands every stdout line to
  // `on_line` and returns once the tool is over: reaped, unregistered, its
  // stderr tail collected. `on_deadline` is called with the pid once, when
  // the deadline ends the run (for the run's own log record).
  ToolRunEnd follow(std::string prompt, const MissionLimits& limits,
                    const std::function<void(const std::string& line)>& on_line,
                    const std::function<void(int pid)>& on_deadline);

  // Removes the run's files (also done when the run ends).
  void remove_files();

 private:
  void untrack();
  platform::ExitStatus end_process();

  std::shared_ptr<AgentPidState> pids_;
  std::string key_;
  std::optional<limits::SlotGuard> slot_;  // destroyed last
  std::vector<std::filesystem::path> files_;
  platform::Child child_;
  bool tracked_ = false;
  int pid_ = -1;
  Clock::time_point started_{};
  platform::ExitStatus status_{};
  // The prompt's writer and the output's line reader: stopped and joined
  // when follow() ends, at the latest with the run.
  std::jthread writer_;
  std::jthread reader_;
};

}  // namespace vorn::commands::agent
