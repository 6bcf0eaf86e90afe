#include "platform/shell_pool.hpp"

#include <chrono>
#include <exception>

#include "base/panic.hpp"

namespace vorn::platform {

namespace {
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(30);
}

IpcWorkerPool::IpcWorkerPool(std::size_t keep_threads) : keep_(keep_threads == 0 ? 1 : keep_threads) {}

IpcWorkerPool::~IpcWorkerPool() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
    all_done_.wait(lock, [&] { return threads_ == 0; });
  }
  threads_owned_.stop_and_join_all();
}

void IpcWorkerPool::post(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    cv_.notify_one();
    return;
  }
  // Every thread is busy: one more, so a long command never holds up the rest.
  ++threads_;
  threads_owned_.start("ipc-worker", [this](std::stop_token) { worker_main(); });
}

std::size_t IpcWorkerPool::thread_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

void IpcWorkerPool::worker_main() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      // A command body that throws panics: the hook reports it, the pool goes on.
      run_guarded(job);
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, IDLE_TIMEOUT, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke && threads_ > keep_) break;
  }
  --threads_;
  if (threads_ == 0) all_done_.notify_all();
}

}  // namespace vorn::platform
