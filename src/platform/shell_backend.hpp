#pragma once
// What both backends of the shell do the same way around their run loop: the
// start (windows, set-up hook, ready event), the end (exit request, exit,
// failed start) and starting the program again after a restart.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/shell.hpp"

namespace vorn::platform {

// Creates the configured windows in order, then runs the set-up hook (a throw
// becomes its error), then hands the ready event to the run handler. The
// first failure ends the start and is returned.
Result<void> start_shell(Shell& shell, const ShellConfig& config);

// Starts the program again with `argv` (the program path first; nothing to
// do when empty). A failure is logged.
void start_program_again(const std::vector<std::string>& argv);

// How the run ends. Every member runs on the loop thread, except
// `request_restart`, which may be called from any thread.
class RunEnd {
 public:
  // True once an exit or a failed start has begun.
  bool exiting() const { return exiting_; }
  void request_restart() { restart_ = true; }
  // The start failed with `text`: the run answers "Failed to setup app: {}".
  void fail_setup(std::string text);
  // Begins the exit with `code` (none when the last window closed). False
  // when an exit has begun already, or when the run handler prevented this
  // one (a pending restart is dropped then). On true the backend closes every
  // window, then calls `finish`.
  bool begin(const ShellConfig& config, std::optional<int> code);
  // Hands the exit event to the run handler.
  void finish(const ShellConfig& config) const;
  // What `run` answers once the loop has ended; after a restart the program
  // is started again first.
  Result<int> result(const ShellConfig& config) const;

 private:
  bool exiting_ = false;
  std::atomic<bool> restart_{false};
  int exit_code_ = 0;
  std::optional<std::string> setup_error_;
};

}  // namespace vorn::platform
