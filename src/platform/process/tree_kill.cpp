#include "platform/process/tree_kill.hpp"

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
  detail::kill_tree_gracefully(detail::TreeRoot{pid_, true, starttime_});
}

void kill_child_tree_on_drop(Child& child) {
  if (child.valid()) child.kill_tree_and_reap();
}

}  // namespace vorn::platform
