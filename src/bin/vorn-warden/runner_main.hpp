#pragma once
// Start-up of vorn-warden: the data folder, the single-instance lock, the
// port and token, then the HTTP interface on the main thread.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "bin/vorn-warden/support.hpp"

namespace vorn::warden {

// VORN_RUNNER_DATA_DIR exactly as set (valid UTF-8, empty included: the
// working directory); otherwise "vorn-studio" in the local application data
// folder (LOCALAPPDATA, else XDG_DATA_HOME, else ~/.local/share; "." when
// none is known).
std::filesystem::path runner_data_dir(const EnvReader& env);

// Held by the one daemon of a data folder: an exclusive flock on
// "runner.lock", kept open for the daemon's whole life. The kernel lets go of
// it when the process ends however it ends, so a killed daemon never blocks
// the next start.
class InstanceLock {
 public:
  InstanceLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  // Closing lets go of the lock; the file stays.
  ~InstanceLock();
  // An orderly end: runner.lock is deleted (a failure is ignored), then closed.
  void release();

 private:
  std::filesystem::path path_;
  int fd_;
};

// Takes the lock on "runner.lock" in `data_dir` (created when missing,
// emptied once held) and writes {"pid":<this process>} into "state.json"
// there. Refuses with "vorn-warden already running (pid {})" while another
// process holds the lock (the pid as the instance file or the lock table
// shows it), or "Failed to create lock file: {}" with the system's text.
struct InstanceRefusal {
  std::string text;
};
std::variant<InstanceLock, InstanceRefusal> acquire_instance_lock(const std::filesystem::path& data_dir);

// The program: answers its exit code.
int runner_main();

}  // namespace vorn::warden
