#pragma once
// What /proc tells about a process that is not necessarily our child: whether
// it lives, who owns it, its command line and when it started. Used where a
// process id was written down by an earlier run and must be checked before
// anything is done to it.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "platform/process/pinned_process.hpp"

namespace vorn::platform {

struct ProcessInfo {
  int pid = 0;
  uid_t uid = 0;                       // the real user id
  std::vector<std::string> cmdline;    // the argument vector as the process shows it
  std::uint64_t starttime_ticks = 0;   // clock ticks after boot (field 22 of /proc/<pid>/stat)
  std::int64_t start_unix_ms = 0;      // the same as Unix time, to the tick
};

// The process that holds `pid` now; none when there is none, it is a zombie,
// or /proc cannot be read.
std::optional<ProcessInfo> read_process_info(std::uint32_t pid);

// True when a process (not a zombie) holds `pid`. Pid 0 is never alive.
bool is_pid_alive(std::uint32_t pid);

// Forced tree kill (tree_kill.hpp) of `pid` only while it is still the
// process that started at `starttime_ticks`; a pid that was handed to
// another process since is left alone.
void kill_process_tree_if_unchanged(std::uint32_t pid, std::uint64_t starttime_ticks);

}  // namespace vorn::platform
