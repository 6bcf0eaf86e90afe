#include "lib/setup_run.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "lib/boot_services.hpp"
#include "lib/setup_hook.hpp"

namespace vorn {

namespace {

// The records of other threads logged while the hook runs and the log file
// does not exist yet. The hook's thread logs nothing into it: what the hook
// logs before its logging step was never written anywhere.
class HeldRecords {
 public:
  static constexpr std::size_t LIMIT = 4096;

  void set_hook_thread(std::thread::id id) {
    std::lock_guard<std::mutex> l(mutex_);
    hook_thread_ = id;
  }

  // The sink installed while the hook runs.
  void keep(const log::Record& r) {
    {
      std::lock_guard<std::mutex> l(mutex_);
      if (std::this_thread::get_id() == hook_thread_) return;
      if (holding_) {
        if (records_.size() < LIMIT)
          records_.push_back({r.level, std::string(r.target), r.file, r.line, std::string(r.message)});
        return;
      }
    }
    // A record that reached this sink just as it was replaced.
    log::write(r.level, r.target, r.file, r.line, r.message);
  }

  // Stops keeping records and writes the kept ones through the sink
  // installed now (none: they are discarded).
  void release() {
    std::vector<Held> out;
    {
      std::lock_guard<std::mutex> l(mutex_);
      holding_ = false;
      out.swap(records_);
    }
    for (const auto& h : out) log::write(h.level, h.target, h.file, h.line, h.message);
  }

 private:
  struct Held {
    log::Level level;
    std::string target;
    const char* file;
    int line;
    std::string message;
  };
  std::mutex mutex_;
  bool holding_ = true;
  std::thread::id hook_thread_;
  std::vector<Held> records_;
};

// Calls `f` when it goes out of scope.
template <class F>
struct AtExit {
  F f;
  ~AtExit() { f(); }
};

}  // namespace

SetupRun::~SetupRun() {
  if (thread_.joinable()) thread_.detach();
}

bool SetupRun::finished() const {
  std::lock_guard<std::mutex> l(mutex_);
  return finished_;
}

void SetupRun::wait() const {
  std::unique_lock<std::mutex> l(mutex_);
  cv_.wait(l, [this] { return finished_; });
}

bool SetupRun::defer_to_loop(std::function<void(platform::Shell&)> task) {
  std::lock_guard<std::mutex> l(mutex_);
  if (finished_) return false;
  deferred_.push_back(std::move(task));
  return true;
}

void SetupRun::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SetupRun::finish() {
  std::vector<std::function<void(platform::Shell&)>> tasks;
  {
    std::lock_guard<std::mutex> l(mutex_);
    finished_ = true;
    tasks.swap(deferred_);
  }
  cv_.notify_all();
  platform::Shell* shell = shell_;
  for (auto& task : tasks) shell->run_on_loop([shell, task = std::move(task)] { task(*shell); });
}

void start_setup_off_loop(const AppHandle& app, platform::Shell& shell, ServiceList services,
                          ServiceRuntime runtime) {
  auto run = std::make_shared<SetupRun>(shell);
  app.states().manage(run);

  // Until the hook's logging step installs the log file, the records of the
  // loop and of other threads are kept for it.
  std::shared_ptr<HeldRecords> held;
  auto log_file_installed = std::make_shared<bool>(false);
  auto logging = std::find_if(services.begin(), services.end(),
                              [](const Service& s) { return s.name == LOGGING_SERVICE && s.start; });
  if (!log::installed() && logging != services.end()) {
    held = std::make_shared<HeldRecords>();
    log::install([held](const log::Record& r) { held->keep(r); }, log::Level::Info);
    logging->start = [inner = std::move(logging->start), held, log_file_installed](ServiceContext& c) -> Result<void> {
      auto r = inner(c);
      if (r) {
        *log_file_installed = true;
        held->release();
      }
      return r;
    };
  }

  run->thread_ = spawn_thread("setup", [run, app, services = std::move(services), runtime = std::move(runtime), held,
                                        log_file_installed]() mutable {
    if (held) held->set_hook_thread(std::this_thread::get_id());
    AtExit done{[&] {
      if (held && !*log_file_installed) {
        log::install({});
        held->release();
      }
      run->finish();
    }};
    Result<void> r;
    try {
      if (auto outcome = setup_app(app, std::move(services), std::move(runtime)); !outcome) r = err(outcome.error());
    } catch (const std::exception& e) {
      r = err(e.what());
    }
    // Ordered before any exit put off while the hook ran.
    if (!r) run->shell_->end_with_setup_error(r.error());
  });
}

void wait_for_setup(const AppHandle& app) {
  if (auto run = app.try_state<SetupRun>()) run->wait();
}

bool defer_until_setup_finished(const AppHandle& app, std::function<void(platform::Shell&)> task) {
  auto run = app.try_state<SetupRun>();
  return run && run->defer_to_loop(std::move(task));
}

void join_setup_thread(const AppHandle& app) {
  if (auto run = app.try_state<SetupRun>()) run->join();
}

}  // namespace vorn
