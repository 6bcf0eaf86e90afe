#pragma once
// Ending a child together with every process it started: the forced tree
// kill of process_tree.hpp, its graceful form and the owner of a child that
// kills its tree when let go.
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
#include "platform/process/process_tree.hpp"

namespace vorn::platform {

inline constexpr std::chrono::milliseconds GRACEFUL_KILL_DELAY{400};

// The argument list of the forced tree kill: "/PID", the id in decimal, "/T",
// "/F". Kept for callers that log the kill they run.
std::vector<std::string> taskkill_tree_args(std::uint32_t pid);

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

// The graceful kill of kill_process_tree_gracefully for a root already seen.
void kill_tree_gracefully(const TreeRoot& root);

}  // namespace detail
}  // namespace vorn::platform
