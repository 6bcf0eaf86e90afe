/*
 * Places an update installer in the updates folder and records it in the saved updater state.
 * stage writes bytes from memory and stage_downloaded moves in a finished file; both pass that
 * step as a function to stage_with, which does the rest under the state lock. It removes the
 * previously staged installer, puts the new one in place, saves the state and then prunes other
 * installers.
 */
#include "updater_service/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/text/utf8.hpp"
#include "base/unique_fd.hpp"
#include "updater_service/digest.hpp"
#include "updater_service/semver.hpp"

namespace vorn::updater_service {

namespace fs = std::filesystem;

namespace {

// The installer runs as a program of this user.
constexpr mode_t INSTALLER_MODE = 0700;

// A missing path or a failed lookup counts as no regular file.
bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Creates or truncates the file and writes every byte; the errno on failure.
int write_installer(const fs::path& path, std::string_view bytes) {
  // O_NOFOLLOW makes the open fail on a symbolic link at this path instead of writing through it.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, INSTALLER_MODE));
  if (!fd) return errno;
  // A file left over with other permissions gets ours.
  if (::fchmod(fd.get(), INSTALLER_MODE) != 0) return errno;
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop continues from done; a call interrupted by
  // a signal is repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  // Closed by hand because close can still report a write error; release keeps the UniqueFd from
  // closing the descriptor again.
  if (::close(fd.release()) != 0) return errno;
  return 0;
}

// The extension as a path would give it: after the last dot, none for a name
// whose only dot leads it.
std::optional<std::string_view> extension_of(std::string_view name) {
  // "setup.exe" gives "exe", ".exe" gives none and "setup." gives an empty extension.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Deletes every "*.exe" in the folder but the one the state names.
void prune_orphan_installers(const fs::path& local_profile) {
  // Reads the saved state, so it must run after the new record is stored. With nothing staged, no
  // installer is kept.
  const UpdaterState state = load_updater_state(local_profile);
  std::optional<std::string> keep;
  if (state.staged) keep = state.staged->file;
  std::error_code ec;
  fs::directory_iterator it(updates_dir(local_profile), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    auto ext = extension_of(name);
    // The match is exact, so a name ending in ".EXE" stays.
    if (!ext || !utf8_valid(*ext) || *ext != "exe") continue;
    if (utf8_valid(name) && keep && name == *keep) continue;
    if (::unlink(path.c_str()) != 0) {
      VLOG_WARN(LOG_TARGET, "updater_service: failed to prune orphan installer {}: {}", path.string(),
                os_error_text(errno));
    }
  }
}

}  // namespace

// Version 1.2.3 gives PRODUCT_NAME followed by "_1.2.3_x64-setup.exe".
std::string installer_file_name(std::string_view version) {
  return fmt::format("{}_{}_x64-setup.exe", PRODUCT_NAME, version);
}

// Refuses ".." anywhere, even in "a..b", so a name that passes cannot lead out of the folder it is
// joined to.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

namespace {

// Puts the installer at `path` (the errno on failure) and records it.
Result<StagedUpdate> stage_with(const fs::path& local_profile, std::string_view version,
                                const std::optional<std::string>& notes, const std::string& sha256,
                                const std::function<int(const fs::path&)>& put, const char* put_what) {
  if (auto v = parse_semver(version); !v) return errf("stage: '{}' is not valid semver: {}", version, v.error());
  const std::string name = installer_file_name(version);
  if (!is_plain_file_name(name)) return errf("stage: '{}' is not a plain file name", name);

  // Held from loading the state through saving and pruning, so another holder of the lock cannot
  // change the state in between. The caller must not hold it already, as a std::mutex cannot be
  // locked twice by one thread.
  std::lock_guard<std::mutex> cycle(state_cycle_lock());
  const fs::path dir = updates_dir(local_profile);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errf("stage: create_dir_all({}) failed: {}", dir.string(), os_error_text(ec.value()));

  UpdaterState state = load_updater_state(local_profile);
  std::optional<StagedUpdate> previous = std::move(state.staged);
  state.staged.reset();
  // The name comes from the saved state, so it is checked before being joined to the folder and
  // deleted. A failed delete is only logged and does not stop the staging.
  if (previous && is_plain_file_name(previous->file)) {
    const fs::path old = dir / previous->file;
    if (regular_file_at(old) && ::unlink(old.c_str()) != 0) {
      VLOG_WARN(LOG_TARGET, "updater_service: failed to remove superseded staged installer {}: {}", old.string(),
                os_error_text(errno));
    }
  }

  const fs::path path = dir / name;
  // The installer is in place before the state that names it is saved.
  if (int e = put(path); e != 0) return errf("stage: {}({}) failed: {}", put_what, path.string(), os_error_text(e));

  StagedUpdate record;
  record.version = std::string(version);
  record.file = name;
  record.sha256 = sha256;
  record.notes = notes;
  // Attempts start again at zero, even when the same version was staged before.
  record.attempts = 0;
  state.staged = record;
  state.installing_from.reset();
  // A failed save returns before the prune, which would otherwise go by the old state and delete
  // the new installer as an orphan.
  if (auto saved = save_updater_state(local_profile, state); !saved) return err(saved.error());

  prune_orphan_installers(local_profile);
  return record;
}

}  // namespace

// The recorded hash is computed from the bytes in memory, not read back from the written file.
Result<StagedUpdate> stage(const fs::path& local_profile, std::string_view version, std::string_view bytes,
                           const std::optional<std::string>& notes) {
  return stage_with(local_profile, version, notes, to_hex_lower(sha256_of(bytes)),
                    [&](const fs::path& path) { return write_installer(path, bytes); }, "write");
}

// Records the caller's sha256 without computing it again. The file must be on the same file system
// as the updates folder, since rename cannot cross file systems.
Result<StagedUpdate> stage_downloaded(const fs::path& local_profile, std::string_view version, const fs::path& file,
                                      const std::string& sha256, const std::optional<std::string>& notes) {
  auto staged = stage_with(local_profile, version, notes, sha256,
                           [&](const fs::path& path) {
                             // The mode is set before the rename, so the installer already has it
                             // when it appears under its final name.
                             if (::chmod(file.c_str(), INSTALLER_MODE) != 0) return errno;
                             if (::rename(file.c_str(), path.c_str()) != 0) return errno;
                             return 0;
                           },
                           "rename");
  // Any failure discards the download. If the rename had already succeeded, the old path is gone
  // and this has nothing to remove.
  if (!staged) ::unlink(file.c_str());
  return staged;
}

}  // namespace vorn::updater_service
