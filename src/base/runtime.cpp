/*
 * Runs short tasks and timers on a fixed set of io_context workers, and blocking jobs on a pool
 * that grows and shrinks with demand. Both kinds go through run_job, which turns an exception into
 * a panic report and a Result. The pool's queue, counters and stop flag are shared under
 * pool_mutex. Shutdown ends the workers first and then flags the pool; the destructor finally
 * joins the pool's threads.
 */
#include "base/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <utility>
#include <boost/asio.hpp>
#include <fmt/format.h>

#include "base/owned_thread.hpp"
#include "base/panic.hpp"

namespace vorn {

namespace asio = boost::asio;

// The hook runs inside the catch, on the thread that failed, before the outcome is returned. A
// body that throws std::runtime_error("x") yields "job panicked: x"; a thrown int has no text and
// yields "job panicked".
Result<void> run_job_here(const std::function<void()>& body) {
  try {
    body();
    return {};
  } catch (...) {
    PanicInfo info = panic_info_from(std::current_exception());
    run_panic_hook(info);
    if (info.message) return errf("job panicked: {}", *info.message);
    return err("job panicked");
  }
}

namespace {
Result<void> run_job(const std::function<void()>& body) { return run_job_here(body); }
}  // namespace

struct Runtime::Impl : std::enable_shared_from_this<Runtime::Impl> {
  Options options;
  asio::io_context io;
  // Keeps io.run() from returning while there is nothing to do; without it the workers would end
  // at once.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;

  mutable std::mutex pool_mutex;
  std::condition_variable pool_cv;
  std::deque<std::function<void()>> queue;
  // Threads waiting in pool_cv; they are counted in threads as well.
  std::size_t idle = 0;
  std::size_t threads = 0;
  bool stopping = false;
  // The pool's threads; joined when the runtime is destroyed.
  ThreadGroup pool;

  void post(std::function<void()> task) {
    // Going through run_job keeps an exception from leaving io.run() and ending the worker with
    // it.
    asio::post(io, [task = std::move(task)] { run_job(task); });
  }

  // False when the pool is shut down (the job is dropped unstarted).
  bool submit_blocking(std::function<void()> job) {
    std::unique_lock<std::mutex> l(pool_mutex);
    if (stopping) return false;
    queue.push_back(std::move(job));
    // A woken thread leaves idle only once it has the lock again, so the queue length stands for
    // jobs already promised to sleepers. With 2 idle threads, two quick submissions each wake one;
    // a third makes the queue 3 and starts a new thread.
    if (idle >= queue.size()) {
      pool_cv.notify_one();
      return true;
    }
    if (threads >= options.max_blocking) return true;  // a busy thread takes it when it is free
    // Counted before the lock is released, so that concurrent submitters cannot push the pool past
    // max_blocking.
    ++threads;
    l.unlock();
    try {
      // The weak pointer keeps a thread that has yet to begin from holding the Impl alive.
      pool.start("blocking", [self = weak_from_this()](std::stop_token) {
        if (auto impl = self.lock()) impl->pool_loop();
      });
    } catch (...) {
      std::lock_guard<std::mutex> g(pool_mutex);
      --threads;
    }
    return true;
  }

  void pool_loop() {
    std::unique_lock<std::mutex> l(pool_mutex);
    for (;;) {
      while (queue.empty() && !stopping) {
        ++idle;
        bool woke = pool_cv.wait_for(l, options.blocking_keep_alive, [&] { return !queue.empty() || stopping; });
        --idle;
        // The keep-alive ran out with no job and no stop, so this thread retires.
        if (!woke) {
          --threads;
          return;
        }
      }
      // Checked before a job is taken, so a stop wins over work still queued.
      if (stopping) {
        --threads;
        return;
      }
      auto job = std::move(queue.front());
      queue.pop_front();
      l.unlock();
      job();  // jobs are wrapped by their submitter and never throw
      // Destroys the job's captures while the lock is free; a destructor that submits another job
      // would otherwise deadlock.
      job = nullptr;
      l.lock();
    }
  }
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_shared<Impl>()) {
  std::size_t n = options.workers;
  // hardware_concurrency() may return 0 when the count is unknown, which becomes 2; 16 processors
  // give 8 workers.
  if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
  impl_->options = options;
  impl_->guard.emplace(asio::make_work_guard(impl_->io));
  for (std::size_t i = 0; i < n; ++i) {
    impl_->workers.emplace_back([impl = impl_.get()] {
      set_current_thread_name("runtime-worker");
      impl->io.run();
    });
    ::pthread_setname_np(impl_->workers.back().native_handle(), "runtime-worker");  // not its creator's name
  }
}

Runtime::~Runtime() {
  shutdown();
  // Idle threads of the pool end at once; busy ones finish their job first.
  if (impl_) impl_->pool.stop_and_join_all();
}

void Runtime::shutdown() {
  if (!impl_) return;
  impl_->guard.reset();
  // Releasing the guard alone would let queued tasks run to the end; stop() makes each worker
  // return after its current one.
  impl_->io.stop();
  for (auto& t : impl_->workers) {
    if (t.joinable()) {
      // A thread that joins itself would deadlock or throw.
      if (t.get_id() == std::this_thread::get_id()) {
        // Shut down from one of its own tasks: this worker leaves the loop
        // when the task returns, and nothing joins it.
        t.detach();
      } else {
        t.join();
      }
    }
  }
  impl_->workers.clear();
  {
    std::lock_guard<std::mutex> g(impl_->pool_mutex);
    impl_->stopping = true;
    // Dropping the queued jobs also destroys their captures, including the promise a run_blocking
    // caller waits on, which wakes that caller.
    impl_->queue.clear();
  }
  impl_->pool_cv.notify_all();
}

void Runtime::spawn(std::function<void()> task) { impl_->post(std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> job) {
  impl_->submit_blocking([job = std::move(job)] { run_job(job); });
}

void Runtime::spawn_blocking_then(std::function<void()> job, std::function<void(Result<void>)> done) {
  // The job sits in the Impl's own queue, so a strong pointer in it would form a cycle.
  std::weak_ptr<Impl> weak = impl_;
  auto shared_done = std::make_shared<std::function<void(Result<void>)>>(std::move(done));
  bool queued = impl_->submit_blocking([job = std::move(job), shared_done, weak]() mutable {
    Result<void> outcome = run_job(job);
    if (auto impl = weak.lock()) {
      impl->post([shared_done, outcome = std::move(outcome)]() mutable { (*shared_done)(std::move(outcome)); });
    }
  });
  // A refused job calls done right here, on the caller's thread and before this function returns.
  if (!queued) (*shared_done)(err("the blocking pool is shut down"));
}

Result<void> Runtime::run_blocking(std::function<void()> job) {
  auto promise = std::make_shared<std::promise<Result<void>>>();
  auto future = promise->get_future();
  if (!impl_->submit_blocking([job = std::move(job), promise] { promise->set_value(run_job(job)); })) {
    return err("the blocking pool is shut down");
  }
  try {
    // When a queued job is dropped, its promise dies without a value and get() throws future_error
    // instead of blocking for ever.
    return future.get();
  } catch (const std::future_error&) {
    return err("the blocking pool is shut down");  // the job was dropped unstarted
  }
}

namespace {

class AsioTimer : public TimerHandle, public std::enable_shared_from_this<AsioTimer> {
 public:
  explicit AsioTimer(asio::io_context& io) : timer_(io) {}
  void start(std::chrono::milliseconds delay, std::function<void()> callback) {
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this(), callback = std::move(callback)](const boost::system::error_code& ec) {
      // The flag covers a timer that expired before the posted cancel reached it: its handler
      // arrives without an error code.
      if (ec || self->cancelled_.load()) return;
      run_job(callback);
    });
  }
  void cancel() override {
    cancelled_.store(true);
    // The timer object is not meant for concurrent use, so its cancel is posted to the executor;
    // self keeps it alive until then.
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  asio::steady_timer timer_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

std::shared_ptr<TimerHandle> Runtime::run_after(std::chrono::milliseconds delay, std::function<void()> callback) {
  auto t = std::make_shared<AsioTimer>(impl_->io);
  t->start(delay, std::move(callback));
  return t;
}

std::size_t Runtime::blocking_threads() const {
  std::lock_guard<std::mutex> g(impl_->pool_mutex);
  return impl_->threads;
}

Runtime& runtime() {
  // Never destroyed: threads of the pool may outlive main's return.
  static Runtime* instance = new Runtime();
  return *instance;
}

std::string join_failure_text(std::string_view command, std::string_view description) {
  return fmt::format("{}: blocking task join failed: {}", command, description);
}

}  // namespace vorn
