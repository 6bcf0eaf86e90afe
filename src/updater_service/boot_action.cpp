/*
 * Takes the stored staged update through a fixed chain of checks: versions, already applied, file
 * name, file present, digest, attempts. The first check that fails decides the outcome, and most
 * failures go through clear_staged_update, which deletes the file and resets the stored state.
 * Only an update that passes them all has its attempt saved and its open file handed to the
 * caller.
 */
#include "updater_service/boot_action.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "updater_service/digest.hpp"
#include "updater_service/semver.hpp"
#include "updater_service/staging.hpp"
#include "updater_service/state_file.hpp"

namespace vorn::updater_service {

namespace fs = std::filesystem;

namespace {

// Links are followed, and an error while looking counts as no regular file.
bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Lets a stored digest in upper case match the lower-case text of to_hex_lower. Only A to Z are
// folded, whatever the locale.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The installer opened for reading when its SHA-256 is `expected`; an empty
// descriptor when it cannot be read or does not match.
UniqueFd open_verified(const fs::path& path, std::string_view expected) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer is about the very file that is hashed
  // next.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Hashing leaves the descriptor's read position alone, so the returned file is still at its
  // start.
  auto digest = sha256_of_fd(fd.get());
  if (!digest) return {};
  if (!equal_ignoring_ascii_case(to_hex_lower(*digest), expected)) return {};
  return fd;
}

}  // namespace

void clear_staged_update(const fs::path& local_profile, std::string_view file) {
  // The name comes from the state file; this test keeps the deletion inside the updates folder.
  // With any other name only the state is reset.
  if (is_plain_file_name(file)) {
    const fs::path path = updates_dir(local_profile) / std::string(file);
    if (regular_file_at(path) && ::unlink(path.c_str()) != 0) {
      VLOG_WARN(LOG_TARGET, "updater_service: failed to remove staged installer {}: {}", path.string(),
                os_error_text(errno));
    }
  }
  // The lock is not recursive, so callers must not hold it. The state is loaded afresh under it,
  // which keeps settings such as `auto_update` that were saved since the caller's own load.
  std::lock_guard<std::mutex> cycle(state_cycle_lock());
  UpdaterState state = load_updater_state(local_profile);
  state.staged.reset();
  state.installing_from.reset();
  if (auto saved = save_updater_state(local_profile, state); !saved) {
    VLOG_ERROR(LOG_TARGET, "updater_service: failed to clear staged state: {}", saved.error());
  }
}

BootUpdateOutcome run_boot_update_action(const fs::path& local_profile, std::string_view running_version) {
  BootUpdateOutcome none;
  UpdaterState state = load_updater_state(local_profile);
  if (!state.staged) return none;
  StagedUpdate& staged = *state.staged;

  auto running = parse_semver(running_version);
  if (!running) {
    VLOG_ERROR(LOG_TARGET,
               "updater_service: current_version '{}' is not valid semver \u2014 skipping boot action (fail-open)",
               running_version);
    // Without a running version nothing can be compared, so the staged update is kept for a later
    // start.
    return none;
  }
  auto staged_version = parse_semver(staged.version);
  if (!staged_version) {
    VLOG_ERROR(LOG_TARGET, "updater_service: staged version '{}' is not valid semver \u2014 discarding staged update",
               staged.version);
    clear_staged_update(local_profile, staged.file);
    return none;
  }

  // Equal counts as applied, and so does newer: with 1.2.0 staged and 1.3.0 running, the staged
  // installer has nothing left to offer.
  if (*staged_version <= *running) {
    VLOG_INFO(LOG_TARGET,
              "updater_service: staged update {} confirmed applied (now running {}) \u2014 clearing staged state",
              staged.version, running_version);
    BootUpdateOutcome applied;
    applied.kind = BootUpdateOutcome::Kind::UpdateApplied;
    // Read from the local copy, since clear_staged_update removes the stored value.
    applied.from_version = state.installing_from.value_or("unknown");
    clear_staged_update(local_profile, staged.file);
    return applied;
  }

  // Has to come before the path is built, as the name is appended to the updates folder unchecked.
  if (!is_plain_file_name(staged.file)) {
    VLOG_WARN(LOG_TARGET,
              "updater_service: staged installer name '{}' is not a plain file name \u2014 discarding staged update",
              staged.file);
    clear_staged_update(local_profile, staged.file);
    return none;
  }
  const fs::path path = updates_dir(local_profile) / staged.file;
  if (!regular_file_at(path)) {
    VLOG_WARN(LOG_TARGET, "updater_service: staged installer {} is missing \u2014 discarding staged update",
              path.string());
    clear_staged_update(local_profile, staged.file);
    return none;
  }

  UniqueFd file = open_verified(path, staged.sha256);
  if (!file) {
    VLOG_WARN(LOG_TARGET,
              "updater_service: staged installer {} failed sha256 verification \u2014 discarding staged update",
              path.string());
    clear_staged_update(local_profile, staged.file);
    return none;
  }

  // With `attempts` stored as 0, the first start saves 1 and launches, the second saves 2 and
  // launches, and the third finds 2 here and discards the update.
  if (staged.attempts >= 2) {
    VLOG_ERROR(LOG_TARGET,
               "updater_service: staged update {} still not applied after {} attempt(s) \u2014 giving up (fail-open, "
               "never loop boot)",
               staged.version, staged.attempts);
    clear_staged_update(local_profile, staged.file);
    return none;
  }

  staged.attempts += 1;
  state.installing_from = std::string(running_version);
  // Saved before the launch, so an installer that fails or never returns has still used up its
  // attempt. If the save fails nothing is launched, because an uncounted attempt could repeat at
  // every start; the staged file stays.
  if (auto saved = save_updater_state(local_profile, state); !saved) {
    VLOG_ERROR(LOG_TARGET,
               "updater_service: failed to persist incremented boot-attempt count ({}) \u2014 skipping install this "
               "boot (fail-open)",
               saved.error());
    return none;
  }
  BootUpdateOutcome launch;
  launch.kind = BootUpdateOutcome::Kind::LaunchInstaller;
  launch.installer = path;
  launch.installer_file = std::make_shared<UniqueFd>(std::move(file));
  return launch;
}

}  // namespace vorn::updater_service
