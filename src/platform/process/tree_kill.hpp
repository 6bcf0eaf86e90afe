#pragma once
// Ending a child together with every process it started.
//
// The forced kill freezes the tree first: SIGSTOP to the root, then to every
// descendant found through the parent links in /proc and to every member of
// the root's session and process group (interactive shells and browsers put
// their jobs in groups of their own), until the set stops growing; then
// SIGKILL to all of them, and a bounded wait until they are gone. Every
// signal goes through a pidfd whose process was checked against the start
// time seen in /proc, so a reused pid is never hit, and only descendants of
// the root (and the root itself) are ever signalled; never this process.
//
// A process that left the root's session and whose parent already ended
// before the kill (a double-forked daemon) is out of reach of any tree walk.
//
// None of these report failure: a pid that no longer exists is silently
// nothing to do.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/process/process.hpp"

namespace vorn::platform {

inline constexpr std::chrono::milliseconds GRACEFUL_KILL_DELAY{400};

// The argument list of the forced tree kill: "/PID", the id in decimal, "/T",
// "/F". Kept for callers that log the kill they run.
std::vector<std::string> taskkill_tree_args(std::uint32_t pid);

// Forced kill of `pid` and all its descendants; returns once they are gone
// (or after a bounded wait).
void kill_process_tree(std::uint32_t pid);

// Asks the tree to close: the tree is frozen and collected as for the forced
// kill, then every member gets SIGTERM and SIGCONT. A detached thread forces
// the kill GRACEFUL_KILL_DELAY later, even if the tree already closed.
// Returns as soon as that thread is started.
void kill_process_tree_gracefully(std::uint32_t pid);

// Forced tree kill of the guard's child, then kill and reap the child.
void kill_child_tree_on_drop(Child& child);

// Owns one running child; letting go of it kills the child's tree and reaps
// the child (pipes still held are closed with it).
class ChildKillGuard {
 public:
  ChildKillGuard() = default;
  explicit ChildKillGuard(Child child) : child_(std::move(child)) {}
  ChildKillGuard(ChildKillGuard&&) noexcept = default;
  ChildKillGuard& operator=(ChildKillGuard&& other) noexcept {
    if (this != &other) {
      drop();
      child_ = std::move(other.child_);
    }
    return *this;
  }
  ~ChildKillGuard() { drop(); }

  Child& child() { return child_; }
  const Child& child() const { return child_; }
  int pid() const { return child_.pid(); }

 private:
  void drop() {
    if (child_.valid()) kill_child_tree_on_drop(child_);
    child_ = Child();
  }
  Child child_;
};

namespace detail {

// What is known of a tree's root when a kill starts: whether a process held
// the pid then and, if so, its start time (clock ticks since boot, field 22
// of /proc/<pid>/stat).
struct TreeRoot {
  int pid = 0;
  bool seen = false;
  std::uint64_t starttime = 0;
};

enum class TreeKillMode { Forced, Graceful };

TreeRoot observe_root(int pid);
void kill_tree(const TreeRoot& root, TreeKillMode mode);
void kill_tree_gracefully(const TreeRoot& root);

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

}  // namespace detail
}  // namespace vorn::platform
