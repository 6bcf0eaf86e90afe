/*
 * Starts named threads whose bodies run under run_guarded, and stops and joins them for their
 * owner. A ThreadGroup keeps the thread handles in a list under members_mutex_, while the running
 * count and the done flags live in shared blocks that the threads co-own. Each thread marks itself
 * done after its body; start and join_until collect the finished ones, and stop_and_join_all takes
 * whatever is left.
 */
#include "base/owned_thread.hpp"

#include <pthread.h>

#include <utility>

#include "base/panic.hpp"

namespace vorn {

std::jthread spawn_owned_thread(std::string name, std::move_only_function<void(std::stop_token)> body) {
  // The system's name of the thread keeps 15 bytes (what ps and /proc show);
  // it is set before this returns.
  const std::string system_name = name.substr(0, 15);
  std::jthread t([name = std::move(name), body = std::move(body)](std::stop_token stop) mutable {
    set_current_thread_name(std::move(name));
    run_guarded([&] { body(std::move(stop)); });
  });
  ::pthread_setname_np(t.native_handle(), system_name.c_str());
  return t;
}

void stop_and_join(std::jthread& t) {
  if (!t.joinable()) return;
  t.request_stop();
  if (t.get_id() == std::this_thread::get_id()) {
    // The thread dropped its own owner as its last action: it ends right after.
    t.detach();
    return;
  }
  t.join();
}

bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds period) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(m);
  // The predicate is always false, so a spurious wake-up does not cut the sleep short; only the
  // period or a stop request ends it.
  cv.wait_for(lock, stop, period, [] { return false; });
  return !stop.stop_requested();
}

ThreadGroup::ThreadGroup() : shared_(std::make_shared<Shared>()) {}

ThreadGroup::~ThreadGroup() { stop_and_join_all(); }

std::list<ThreadGroup::Member> ThreadGroup::take_finished() {
  std::list<Member> finished;
  std::lock_guard<std::mutex> lock(members_mutex_);
  for (auto it = members_.begin(); it != members_.end();) {
    // splice moves the node into the other list, so the next position is taken first.
    auto next = std::next(it);
    if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), members_, it);
    it = next;
  }
  return finished;
}

void ThreadGroup::start(std::string name, std::move_only_function<void(std::stop_token)> body) {
  for (auto& m : take_finished()) stop_and_join(m.thread);
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    // Counted before the thread exists, so a body that ends at once cannot take the count below
    // zero.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ++shared_->running;
  }
  std::jthread thread;
  try {
    thread = spawn_owned_thread(
        std::move(name), [body = std::move(body), done, shared = shared_](std::stop_token stop) mutable {
          run_guarded([&] { body(std::move(stop)); });
          // The flag and the count change under one lock, so when join_until sees zero running,
          // the done flags are already set.
          std::lock_guard<std::mutex> lock(shared->mutex);
          done->store(true, std::memory_order_release);
          --shared->running;
          shared->ended.notify_all();
        });
  } catch (...) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    --shared_->running;
    throw;
  }
  std::lock_guard<std::mutex> lock(members_mutex_);
  members_.push_back(Member{std::move(thread), std::move(done)});
}

void ThreadGroup::request_stop() {
  std::lock_guard<std::mutex> lock(members_mutex_);
  for (auto& m : members_) m.thread.request_stop();
}

void ThreadGroup::stop_and_join_all() {
  // A member may start another thread while these are being joined, so the list is taken again
  // until it is found empty. Joining happens outside members_mutex_, which start needs.
  for (;;) {
    std::list<Member> all;
    {
      std::lock_guard<std::mutex> lock(members_mutex_);
      all.swap(members_);
    }
    if (all.empty()) return;
    // All are asked before the first join, so they wind down side by side.
    for (auto& m : all) m.thread.request_stop();
    for (auto& m : all) stop_and_join(m.thread);
  }
}

bool ThreadGroup::join_until(std::chrono::steady_clock::time_point until) {
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->ended.wait_until(lock, until, [&] { return shared_->running == 0; });
  }
  for (auto& m : take_finished()) stop_and_join(m.thread);
  std::lock_guard<std::mutex> lock(members_mutex_);
  return members_.empty();
}

std::size_t ThreadGroup::running() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->running;
}

}  // namespace vorn
