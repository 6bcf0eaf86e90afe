#pragma once
// The brain service's own threads (the engine's boot thread, the warm-up) and
// the engine runs they wait on (an "init" in progress), as the exit clean-up
// must see them: it ends the runs, then waits a bounded time until those
// threads are done, so that none of them is still logging or starting
// something while the program tears itself down.
#include <chrono>
#include <functional>
#include <string>

#include "platform/process/process.hpp"

namespace vorn::commands::brain::sidecar {

// Counts one brain thread from its creation (make it before the thread
// starts, move it in) until it is destroyed.
class BrainWork {
 public:
  BrainWork();
  ~BrainWork();
  BrainWork(BrainWork&& other) noexcept : active_(other.active_) { other.active_ = false; }
  BrainWork& operator=(BrainWork&&) = delete;
  BrainWork(const BrainWork&) = delete;
  BrainWork& operator=(const BrainWork&) = delete;

 private:
  bool active_ = true;
};

// Starts `body` on a brain thread of the service's own, counted as a
// BrainWork and joined by wait_for_brain_work. Throws std::system_error when
// the thread cannot be made.
void start_brain_thread(std::string name, std::move_only_function<void()> body);

// True once no brain thread runs (those of start_brain_thread joined);
// false when `limit` passed first.
bool wait_for_brain_work(std::chrono::milliseconds limit);

// An engine run that a brain thread waits on, reachable for the exit
// clean-up while it lives.
class TrackedBrainRun {
 public:
  explicit TrackedBrainRun(platform::ChildHandle handle);
  ~TrackedBrainRun();
  TrackedBrainRun(const TrackedBrainRun&) = delete;
  TrackedBrainRun& operator=(const TrackedBrainRun&) = delete;

 private:
  platform::ChildHandle handle_;
};

// Ends every tracked run with its tree (their owners reap them).
void kill_tracked_brain_runs();

}  // namespace vorn::commands::brain::sidecar
