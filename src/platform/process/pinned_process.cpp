/*
 * Ties a pid to a pidfd and a start time, so that a later kill can tell the pinned process from a
 * newcomer with the same number. Both factories answer an empty object on failure, and the kills
 * hand all three values to the shared tree kill.
 */
#include "platform/process/pinned_process.hpp"

#include <climits>

#include "platform/process/process_tree.hpp"

namespace vorn::platform {

PinnedProcess PinnedProcess::pin(std::uint32_t pid) {
  PinnedProcess p;
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return p;
  const int id = static_cast<int>(pid);
  UniqueFd fd = open_pidfd(id);
  if (!fd) return p;
  // Read after the pidfd is open: the start time is the pinned process's.
  detail::ProcStat st;
  if (!detail::read_proc_stat(id, st) || detail::is_dead_state(st.state)) return p;
  // Filled only once the checks above have passed, so that each early return gives an object whose
  // valid() is false.
  p.pidfd_ = std::move(fd);
  p.pid_ = id;
  p.starttime_ = st.starttime;
  return p;
}

PinnedProcess PinnedProcess::hold(UniqueFd pidfd, int pid, std::uint64_t starttime) {
  PinnedProcess p;
  if (!pidfd || pid <= 0) return p;
  p.pidfd_ = std::move(pidfd);
  p.pid_ = pid;
  p.starttime_ = starttime;
  return p;
}

int PinnedProcess::signal(int sig) const { return send_signal_through_pidfd(pidfd_.get(), sig); }

bool PinnedProcess::still_running() const { return pidfd_ && !pidfd_process_ended(pidfd_.get()); }

void PinnedProcess::kill_tree() const {
  if (!still_running()) return;
  detail::kill_tree(detail::TreeRoot{pid_, true, starttime_, pidfd_.get()}, detail::TreeKillMode::Forced);
}

void PinnedProcess::kill_tree_with_remains() const {
  // An ended root is let through here, unlike in kill_tree.
  if (!pidfd_) return;
  detail::kill_tree(detail::TreeRoot{pid_, true, starttime_, pidfd_.get()}, detail::TreeKillMode::Forced);
}

}  // namespace vorn::platform
