#pragma once
// The updater's boot action, run by start-up before the window opens: hand
// over to a verified staged installer (at most twice for one installer),
// notice that a previous hand-over has put the staged version in place, or
// do nothing. It never fails: every problem ends in a normal start, and the
// problems that make the staged installer useless also discard it.
//
// The installer is verified and started from the same open file: the boot
// action hashes the descriptor it hands to start-up, and start-up executes
// that descriptor, so the file cannot be swapped between the check and the
// start.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace vorn::updater_service {


struct BootUpdateOutcome {
  enum class Kind {
    NoAction,         // start normally
    LaunchInstaller,  // start the installer and exit; its attempt is counted
    UpdateApplied,    // the staged version runs now; the staging is cleared
  };
  Kind kind = Kind::NoAction;
  std::filesystem::path installer;           // LaunchInstaller: the file's path
  std::shared_ptr<UniqueFd> installer_file;  // LaunchInstaller: the verified file, open for reading
  std::string from_version;                  // UpdateApplied: `installingFrom`, else "unknown"
};

BootUpdateOutcome run_boot_update_action(const std::filesystem::path& local_profile, std::string_view running_version);

// Deletes the installer `file` in the "updates" folder (when it is a plain
// file name naming a regular file) and removes `staged` and `installingFrom`
// from the state. Failures are logged.
void clear_staged_update(const std::filesystem::path& local_profile, std::string_view file);

}  // namespace vorn::updater_service
