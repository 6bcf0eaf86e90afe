/*
 * Keeps one process-wide, mutex-guarded record of running brain threads and of the engine runs
 * they wait on. BrainWork objects raise and lower the thread count, and TrackedBrainRun objects
 * add and remove child handles. At exit, kill_tracked_brain_runs goes first, so that threads
 * blocked on a child can return, and wait_for_brain_work then waits for the count to reach zero
 * and joins the owned threads.
 */
#include "commands/brain/sidecar/activity.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/owned_thread.hpp"

namespace vorn::commands::brain::sidecar {

namespace {

// Never destroyed: threads may still touch it while the program exits.
struct Activity {
  std::mutex mutex;
  std::condition_variable idle;
  int threads = 0;
  std::vector<platform::ChildHandle> runs;
  ThreadGroup owned;  // the threads of start_brain_thread
};

Activity& activity() {
  static Activity* a = new Activity();
  return *a;
}

}  // namespace

BrainWork::BrainWork() {
  std::lock_guard<std::mutex> l(activity().mutex);
  ++activity().threads;
}

BrainWork::~BrainWork() {
  // A moved-from object holds no count, so a chain of moves lowers it once, at the last holder's
  // end.
  if (!active_) return;
  std::lock_guard<std::mutex> l(activity().mutex);
  --activity().threads;
  activity().idle.notify_all();
}

void start_brain_thread(std::string name, std::move_only_function<void()> body) {
  // Counted before the thread exists, so a waiter cannot see zero between creation and first
  // instruction. If the start throws, destroying the object takes the count back.
  BrainWork work;
  activity().owned.start(std::move(name),
                         [work = std::move(work), body = std::move(body)](std::stop_token) mutable { body(); });
}

bool wait_for_brain_work(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  {
    std::unique_lock<std::mutex> l(activity().mutex);
    if (!activity().idle.wait_until(l, until, [] { return activity().threads == 0; })) return false;
  }
  // A zero count does not mean the threads have ended, so the join gets the rest of the same
  // deadline: with a limit of 1000 ms and 300 ms spent above, 700 ms remain.
  return activity().owned.join_until(until);
}

TrackedBrainRun::TrackedBrainRun(platform::ChildHandle handle) : handle_(std::move(handle)) {
  std::lock_guard<std::mutex> l(activity().mutex);
  activity().runs.push_back(handle_);
}

TrackedBrainRun::~TrackedBrainRun() {
  std::lock_guard<std::mutex> l(activity().mutex);
  auto& runs = activity().runs;
  const int pid = handle_.pid();
  runs.erase(std::remove_if(runs.begin(), runs.end(), [pid](const platform::ChildHandle& h) { return h.pid() == pid; }),
             runs.end());
}

void kill_tracked_brain_runs() {
  // The handles are copied under the lock and killed outside it, so a TrackedBrainRun that ends
  // meanwhile does not wait for the kills.
  std::vector<platform::ChildHandle> runs;
  {
    std::lock_guard<std::mutex> l(activity().mutex);
    runs = activity().runs;
  }
  for (const auto& h : runs) h.kill_tree();
}

}  // namespace vorn::commands::brain::sidecar
