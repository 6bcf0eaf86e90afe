#pragma once
// The set-up hook on a thread of its own. The window's web process starts
// and its page loads while the hook does its blocking work (the desktop
// entry and mimeapps.list, the log file, the journal's first syncs) on the
// set-up thread, where its steps keep their order. What depends on the
// hook's outcome is ordered after it:
// - application commands wait for it on their worker thread, so none of them
//   meets a state the hook registers (the journal, the projects, the
//   schedule) before it has been registered;
// - an exit request, the end of the main window and a web process failure
//   that come while it runs are put off and handed to the loop once it has
//   finished: the exit clean-up never runs beside the hook, and the run never
//   ends while the hook's thread still works;
// - records logged by other threads while it runs, before its logging step
//   installed the log file, are kept and written to the log file then (the
//   first page load's record among them); the hook's own records before that
//   step are discarded, as they always were.
// A failure of one of the hook's first steps ends the run as before.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/app_handle.hpp"
#include "ipc/service.hpp"
#include "platform/shell.hpp"

namespace vorn {

// The managed state of the hook's run.
class SetupRun {
 public:
  explicit SetupRun(platform::Shell& shell) : shell_(&shell) {}
  ~SetupRun();
  SetupRun(const SetupRun&) = delete;
  SetupRun& operator=(const SetupRun&) = delete;

  // True once the hook has finished, whatever its outcome.
  bool finished() const;
  // Blocks until the hook has finished.
  void wait() const;
  // While the hook runs: keeps `task`, to run it on the loop thread once the
  // hook has finished, and answers true. Afterwards: answers false and does
  // nothing (the caller goes on at once).
  bool defer_to_loop(std::function<void(platform::Shell&)> task);
  // Waits for the set-up thread to end (after the loop).
  void join();

 private:
  friend void start_setup_off_loop(const AppHandle& app, platform::Shell& shell, ServiceList services,
                                   ServiceRuntime runtime);
  void finish();

  platform::Shell* shell_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool finished_ = false;
  std::vector<std::function<void(platform::Shell&)>> deferred_;
  std::thread thread_;
};

// Registers SetupRun and runs `setup_app(app, services, runtime)` on the
// set-up thread; returns at once. Call on the loop thread, from the shell's
// set-up.
void start_setup_off_loop(const AppHandle& app, platform::Shell& shell, ServiceList services,
                          ServiceRuntime runtime = ServiceRuntime::real());

// Blocks until the hook has finished; at once without a hook run.
void wait_for_setup(const AppHandle& app);

// Puts `task` off until the hook has finished (then it runs on the loop
// thread) and answers true; false, doing nothing, when no hook runs.
bool defer_until_setup_finished(const AppHandle& app, std::function<void(platform::Shell&)> task);

// After the loop has ended: waits for the set-up thread, if one was started.
void join_setup_thread(const AppHandle& app);

}  // namespace vorn
