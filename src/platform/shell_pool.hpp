#pragma once
// The IPC worker pool of the shell: every application command runs here,
// never on the loop thread. It grows when all its threads are held by long
// commands (a synchronous command holds its thread until its body ends) and
// lets idle threads go after a while.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/owned_thread.hpp"

namespace vorn::platform {

class IpcWorkerPool {
 public:
  explicit IpcWorkerPool(std::size_t keep_threads = 4);
  ~IpcWorkerPool();  // runs what is queued, then joins every thread
  IpcWorkerPool(const IpcWorkerPool&) = delete;
  IpcWorkerPool& operator=(const IpcWorkerPool&) = delete;

  void post(std::function<void()> job);

  // Threads alive now (for tests).
  std::size_t thread_count() const;

 private:
  void worker_main();

  const std::size_t keep_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::condition_variable all_done_;
  ThreadGroup threads_owned_;  // last: joined before the rest goes
};

}  // namespace vorn::platform
