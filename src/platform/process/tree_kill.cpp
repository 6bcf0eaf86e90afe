#include "platform/process/tree_kill.hpp"

#include <fcntl.h>

#include <climits>
#include <thread>

#include "platform/process/pinned_process.hpp"

namespace vorn::platform {

namespace detail {

void kill_tree_gracefully(const TreeRoot& given) {
  kill_tree(given, TreeKillMode::Graceful);
  // The later forced kill finds the root again by pid and start time: a
  // borrowed pidfd may be closed by then.
  TreeRoot root = given;
  root.pidfd = -1;
  std::thread([root] {
    std::this_thread::sleep_for(GRACEFUL_KILL_DELAY);
    kill_tree(root, TreeKillMode::Forced);
  }).detach();
}

}  // namespace detail

std::vector<std::string> taskkill_tree_args(std::uint32_t pid) {
  return {"/PID", std::to_string(pid), "/T", "/F"};
}

void kill_process_tree_gracefully(std::uint32_t pid) {
  if (pid > static_cast<std::uint32_t>(INT_MAX)) return;
  detail::kill_tree_gracefully(detail::observe_root(static_cast<int>(pid)));
}

void PinnedProcess::kill_tree_gracefully() const {
  if (!still_running()) return;
  const detail::TreeRoot root{pid_, true, starttime_, pidfd_.get()};
  detail::kill_tree(root, detail::TreeKillMode::Graceful);
  // The forced step holds a pidfd of its own: this one may be closed by
  // then, and the process's pid handed to another.
  std::thread([root, own = UniqueFd(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0))] {
    std::this_thread::sleep_for(GRACEFUL_KILL_DELAY);
    detail::TreeRoot later = root;
    later.pidfd = own.get();
    detail::kill_tree(later, detail::TreeKillMode::Forced);
  }).detach();
}

void kill_child_tree_on_drop(Child& child) {
  if (child.valid()) child.kill_tree_and_reap();
}

}  // namespace vorn::platform
