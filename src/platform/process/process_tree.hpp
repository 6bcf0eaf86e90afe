#pragma once
// The part of the process layer that both programs link (vorn-warden links
// nothing else of the application): pidfds, what /proc tells of a process,
// and the forced kill of a process tree. It depends on nothing beyond the
// C++ and C libraries and the fd owner of src/base.
//
// The forced kill freezes the tree first: SIGSTOP to the root, then to every
// descendant found through the parent links in /proc and to every member of
// the root's session and process group (interactive shells and browsers put
// their jobs in groups of their own), until the set stops growing; then
// SIGKILL to all of them, and a bounded wait until they are gone. Every
// signal goes through a pidfd whose process was checked against the start
// time seen in /proc (or one held since the process was started), so a
// reused pid is never hit, and only descendants of the root (and the root
// itself) are ever signalled; never this process.
#include <cstdint>
#include <vector>

#include "base/unique_fd.hpp"

namespace vorn::platform {

// A pidfd (close-on-exec) of the process that holds `pid` now; invalid when
// none does. Only a process known to hold the pid (a child not yet reaped)
// is pinned this way without a further check.
UniqueFd open_pidfd(int pid);

// Sends `sig` to the process behind `pidfd`: 0, or the errno of the call
// (ESRCH once that process was reaped, whoever holds its pid now).
int send_signal_through_pidfd(int pidfd, int sig);

// True once the process behind `pidfd` has ended (a zombie included).
bool pidfd_process_ended(int pidfd);

// Forced kill of `pid` and all its descendants; returns once they are gone
// (or after a bounded wait). A pid no process holds is nothing to do.
void kill_process_tree(std::uint32_t pid);

namespace detail {

// What is known of a tree's root when a kill starts: whether a process held
// the pid then and, if so, its start time (clock ticks since boot, field 22
// of /proc/<pid>/stat). `pidfd`, when given (not owned), is one held since
// the root was started: the root is signalled through it.
struct TreeRoot {
  int pid = 0;
  bool seen = false;
  std::uint64_t starttime = 0;
  int pidfd = -1;
};

enum class TreeKillMode { Forced, Graceful };

TreeRoot observe_root(int pid);
// Forced: frozen, killed and waited for. Graceful: frozen, then SIGTERM and
// SIGCONT to every member; returns at once.
void kill_tree(const TreeRoot& root, TreeKillMode mode);

struct ProcStat {
  int pid = 0;
  int ppid = 0;
  int pgid = 0;
  int sid = 0;
  char state = '?';
  std::uint64_t starttime = 0;
};
bool read_proc_stat(int pid, ProcStat& out);
std::vector<ProcStat> scan_proc();

// A zombie or a dead process.
inline bool is_dead_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace detail
}  // namespace vorn::platform
