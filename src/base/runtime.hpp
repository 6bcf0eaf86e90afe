#pragma once
// The asynchronous runtime: worker threads that run tasks and timers, and an
// elastic blocking pool for bodies that block (processes, files, network).
// The pool starts a new thread whenever a job arrives and no thread is idle
// (up to `max_blocking`), so long jobs never hold up short ones; idle pool
// threads end after `blocking_keep_alive`.
//
// A task, timer callback or blocking job whose body throws panics: the panic
// hook runs on its thread and only that task or job ends.
//
// `runtime()` is the process-wide instance, started on first use.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace vorn {

class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  // The callback will not run once this returns, unless it has already started.
  virtual void cancel() = 0;
};

class Runtime {
 public:
  struct Options {
    std::size_t workers = 0;  // 0: the number of processors, at least 2 and at most 8
    std::size_t max_blocking = 512;
    std::chrono::milliseconds blocking_keep_alive{10000};
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops the workers (tasks not yet started are dropped) and lets idle pool
  // threads end; jobs already running finish on their own threads. The
  // destructor then joins every thread of the pool.
  void shutdown();

  // Runs `task` on a worker thread.
  void spawn(std::function<void()> task);

  // Runs `job` on the blocking pool without waiting for it
  // (fire and forget; what it does afterwards reaches nobody).
  void spawn_blocking(std::function<void()> job);

  // Runs `job` on the blocking pool; then `done` runs on a worker thread with
  // nothing, or with the description of the failure when the job panicked.
  void spawn_blocking_then(std::function<void()> job, std::function<void(Result<void>)> done);

  // Runs `job` on the blocking pool and blocks the caller until it ended:
  // nothing, or the description of the failure when the job panicked.
  Result<void> run_blocking(std::function<void()> job);

  // The same, for a job with a value.
  template <class T>
  Result<T> run_blocking_value(std::function<T()> job) {
    std::optional<T> out;
    auto r = run_blocking([&] { out.emplace(job()); });
    if (!r) return err(r.error());
    return std::move(*out);
  }

  // Runs `callback` on a worker thread once `delay` has passed.
  std::shared_ptr<TimerHandle> run_after(std::chrono::milliseconds delay, std::function<void()> callback);

  // Threads of the blocking pool right now (busy and idle).
  std::size_t blocking_threads() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The process-wide runtime.
Runtime& runtime();

// Runs `job` on this thread as the blocking pool runs one: nothing, or the
// description of the failure when it panicked ("job panicked: {text}").
Result<void> run_job_here(const std::function<void()>& job);

// "{command}: blocking task join failed: {description}"
std::string join_failure_text(std::string_view command, std::string_view description);

}  // namespace vorn
