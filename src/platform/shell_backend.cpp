/*
 * Carries a shell's run through its start and its end, around a loop that the backend drives. A
 * start stops at its first error, so the ready event means that the windows and the hook
 * succeeded. An end passes through `begin`, `finish` and `result` in that order, and these share
 * the exiting flag, the restart wish and the exit code.
 */
#include "platform/shell_backend.hpp"

#include <exception>

#include "base/log.hpp"
#include "platform/process/process.hpp"

namespace vorn::platform {

Result<void> start_shell(Shell& shell, const ShellConfig& config) {
  for (const auto& spec : config.windows) {
    if (auto r = shell.create_window(spec); !r) return r;
  }
  if (config.setup) {
    Result<void> r;
    try {
      r = config.setup(shell);
    } catch (const std::exception& e) {
      r = err(e.what());
    }
    if (!r) return r;
  }
  RunEvent ready(RunEvent::Kind::Ready, std::nullopt);
  if (config.on_run_event) config.on_run_event(ready);
  return {};
}

void start_program_again(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  auto started = spawn_detached("/proc/self/exe", argv);
  if (!started) VLOG_ERROR("app_lib::shell", "restart failed: {}", started.error());
}

void RunEnd::fail_setup(std::string text) {
  setup_error_ = std::move(text);
  // Makes a later `begin` answer false, so no exit request follows a failed start.
  exiting_ = true;
}

bool RunEnd::begin(const ShellConfig& config, std::optional<int> code) {
  if (exiting_) return false;
  RunEvent request(RunEvent::Kind::ExitRequested, code);
  if (config.on_run_event) config.on_run_event(request);
  if (request.exit_prevented()) {
    restart_ = false;
    return false;
  }
  exiting_ = true;
  exit_code_ = code.value_or(0);
  return true;
}

void RunEnd::finish(const ShellConfig& config) const {
  RunEvent exit_event(RunEvent::Kind::Exit, exit_code_);
  if (config.on_run_event) config.on_run_event(exit_event);
}

Result<int> RunEnd::result(const ShellConfig& config) const {
  // Comes before the restart check, so a failed start never launches the program again.
  if (setup_error_) return errf("Failed to setup app: {}", *setup_error_);
  if (restart_) start_program_again(config.argv);
  return exit_code_;
}

}  // namespace vorn::platform
