#pragma once
// A process held by a pidfd, with the start time it had when it was pinned
// (part of the core both programs link, process_tree.hpp).
//
// Pin it while the pid is known to name it (at spawn, or under the lock its
// owner takes before it reaps the process); the kills below then reach that
// process and its tree, or nothing once it has ended, even after the pid was
// handed to another process.
#include <cstdint>

#include "base/unique_fd.hpp"

namespace vorn::platform {

class PinnedProcess {
 public:
  PinnedProcess() = default;
  // Nothing pinned when no process (or a zombie) holds `pid` now.
  static PinnedProcess pin(std::uint32_t pid);
  // The process behind `pidfd`, one held since the process was started (a
  // duplicate of a child's, ChildHandle::pin), which had `starttime` then.
  static PinnedProcess hold(UniqueFd pidfd, int pid, std::uint64_t starttime);
  bool valid() const { return static_cast<bool>(pidfd_); }
  int pid() const { return pid_; }
  // Sends `sig` through the pidfd: 0, or the errno (ESRCH once the process
  // was reaped, EBADF when nothing is pinned).
  int signal(int sig) const;
  // True once the pinned process has ended (a zombie included), or when
  // nothing is pinned.
  bool ended() const { return !still_running(); }
  // Forced tree kill (process_tree.hpp), while the process still runs.
  void kill_tree() const;
  // Forced tree kill also once the process itself has ended: what is left
  // of its session and its group is killed, unless its pid went to another
  // process since.
  void kill_tree_with_remains() const;
  // SIGTERM to the tree, the forced kill GRACEFUL_KILL_DELAY later
  // (tree_kill.hpp; not in the core).
  void kill_tree_gracefully() const;

 private:
  bool still_running() const;
  UniqueFd pidfd_;
  int pid_ = 0;
  std::uint64_t starttime_ = 0;
};

}  // namespace vorn::platform
