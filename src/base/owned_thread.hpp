#pragma once
// Threads with an owner. Every thread the program starts belongs to the
// object whose work it does (a session, a run, a pool, a listener): the
// owner asks it to stop through its stop token and joins it when the owner
// ends, so no thread outlives what it works for.
//
// A body that throws panics (base/panic.hpp): the hook runs and only that
// thread ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace vorn {

// Starts a thread named `name` that runs body(stop token). Throws
// std::system_error when the thread cannot be created.
std::jthread spawn_owned_thread(std::string name, std::move_only_function<void(std::stop_token)> body);

// Asks `t` to stop and waits for its end. Called on `t` itself (its owner
// was let go by the thread's own last action) it lets the thread run to its
// end instead, which touches nothing of the owner any more.
void stop_and_join(std::jthread& t);

// Sleeps for `period`; false (at once) when `stop` is requested first.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds period);

// A changing set of threads of one owner. A finished thread is joined when
// the next one starts; the rest when the owner stops them all, at the
// latest in the destructor.
class ThreadGroup {
 public:
  ThreadGroup();
  ~ThreadGroup();  // stop_and_join_all()
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts body(stop token) on a new thread of the group. Throws
  // std::system_error when the thread cannot be created.
  void start(std::string name, std::move_only_function<void(std::stop_token)> body);

  // Asks every thread to stop.
  void request_stop();

  // Asks every thread to stop and joins them all, those started meanwhile
  // included.
  void stop_and_join_all();

  // Joins every thread that ends before `until` passes: true when none is
  // left. The others keep running, still owned by the group.
  bool join_until(std::chrono::steady_clock::time_point until);

  // Threads that have not finished their body yet.
  std::size_t running() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
  };
  struct Member {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Member> take_finished();

  std::shared_ptr<Shared> shared_;
  mutable std::mutex members_mutex_;
  std::list<Member> members_;
};

}  // namespace vorn
