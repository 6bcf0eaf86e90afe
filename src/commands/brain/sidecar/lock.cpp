#include "commands/brain/sidecar/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "base/unique_fd.hpp"
#include "base/whole_file.hpp"
#include "commands/brain/config/app_env.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "ipc/record.hpp"
#include "ipc/strict_json.hpp"
#include "ipc/value.hpp"
#include "platform/process/proc_info.hpp"

namespace vorn::commands::brain::sidecar {

namespace fs = std::filesystem;

namespace {

// How much later than its record an engine may seem to have started: the
// boot time behind the start time is read to whole seconds.
constexpr std::int64_t START_TIME_SLACK_MS = 2000;

// An optional "+" then decimal digits, within 32 bits.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The owner's id as the lock file holds it; none when it cannot be read or
// does not hold one.
enum class OwnerRead { Unreadable, Invalid, Id };
struct Owner {
  OwnerRead read = OwnerRead::Unreadable;
  std::uint32_t pid = 0;
};

Owner read_owner(const fs::path& lock_file) {
  auto text = read_whole_file(lock_file.string());
  if (!text || !utf8_valid(*text)) return {};
  auto pid = parse_pid(trim_white_space(*text));
  if (!pid) return {OwnerRead::Invalid, 0};
  return {OwnerRead::Id, *pid};
}

std::optional<std::int64_t> mtime_unix_ms(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

bool is_engine_script(const std::string& arg) {
  return fs::path(arg).filename() == "vornbrain.js";
}

}  // namespace

// ---- the state record -------------------------------------------------------------

Result<SidecarStateRecord> parse_sidecar_state_record(std::string_view text) {
  auto doc = ipc::parse_json_strict(text);
  if (!doc) return err(doc.error());
  if (!doc->is_object()) return err(ipc::invalid_type_text(*doc, "struct SidecarStateRecord"));
  auto pid = doc->find("pid");
  if (pid == doc->end()) return err(ipc::missing_field_text("pid"));
  auto port = doc->find("port");
  if (port == doc->end()) return err(ipc::missing_field_text("port"));
  auto p = ipc::read_u32(*pid);
  if (!p) return err(p.error());
  auto q = ipc::read_u16(*port);
  if (!q) return err(q.error());
  return SidecarStateRecord{*p, *q};
}

std::string serialise_sidecar_state_record(const SidecarStateRecord& record) {
  ipc::JsonWriter w;
  w.begin_object().field("pid", record.pid).field("port", record.port).end_object();
  return w.take();
}

// ---- the lock --------------------------------------------------------------------------

SidecarSpawnLock& SidecarSpawnLock::operator=(SidecarSpawnLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void SidecarSpawnLock::release() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
  path_.clear();
}

std::optional<fs::path> sidecar_state_dir() {
  auto v = config::app_env_var(config::LOCAL_DATA_DIR_ENV);
  if (!v || !utf8_valid(*v)) return std::nullopt;
  return fs::path(*v) / SIDECAR_STATE_DIR_NAME;
}

std::string sidecar_key_for_brain(const std::string& brain) { return sha1_hex(brain); }

std::optional<fs::path> sidecar_state_file_path(const std::string& brain) {
  auto dir = sidecar_state_dir();
  if (!dir) return std::nullopt;
  return *dir / (sidecar_key_for_brain(brain) + ".json");
}

bool try_create_spawn_lock_file(const fs::path& lock_file) {
  UniqueFd fd(::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  const std::string pid = std::to_string(::getpid());
  std::string_view rest = pid;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the id could not be written; the lock is ours all the same
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

SpawnLockOutcome acquire_sidecar_spawn_lock(const std::string& brain) {
  auto dir = sidecar_state_dir();
  if (!dir) return {SpawnLockKind::Unguarded, {}};
  const std::string key = sidecar_key_for_brain(brain);
  const fs::path lock_file = *dir / (key + ".lock");
  std::error_code ec;
  fs::create_directories(*dir, ec);

  if (try_create_spawn_lock_file(lock_file)) return {SpawnLockKind::Held, SidecarSpawnLock(lock_file)};

  const Owner owner = read_owner(lock_file);
  // An empty file is a lock being taken right now (made, id not yet
  // written); anything unreadable or not an id is never reclaimed.
  if (owner.read != OwnerRead::Id) return {SpawnLockKind::Busy, {}};
  if (platform::is_pid_alive(owner.pid)) return {SpawnLockKind::Busy, {}};

  // The owner is gone. Deleting and re-creating the file are two steps; the
  // guard makes them one for everyone who reclaims, and the owner is read
  // again under it, so a lock that another reclaimer has just taken (or a
  // fresh owner has made) is never deleted.
  const fs::path guard_file = *dir / (key + ".guard");
  UniqueFd guard(::open(guard_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!guard) return {SpawnLockKind::Busy, {}};
  while (::flock(guard.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return {SpawnLockKind::Busy, {}};
  }
  // The flock goes with the descriptor when `guard` closes.
  struct stat st {};
  const bool lock_present = ::lstat(lock_file.c_str(), &st) == 0;
  if (lock_present) {
    const Owner again = read_owner(lock_file);
    if (again.read != OwnerRead::Id || again.pid != owner.pid) return {SpawnLockKind::Busy, {}};
    VLOG_WARN(LOCK_LOG_TARGET, "brain sidecar spawn lock: reclaiming a stale lock (owner pid {} is gone) for '{}'",
              owner.pid, brain);
    fs::remove(lock_file, ec);
  }
  if (try_create_spawn_lock_file(lock_file)) return {SpawnLockKind::Held, SidecarSpawnLock(lock_file)};
  return {SpawnLockKind::Busy, {}};
}

// ---- the record of the ready engine --------------------------------------------------

bool is_recorded_engine(const platform::ProcessInfo& process, std::uint16_t port, std::int64_t recorded_at_unix_ms) {
  const platform::ProcessInfo* info = &process;
  if (info->uid != ::getuid()) return false;
  bool script = false, serve = false, port_given = false;
  const std::string port_text = std::to_string(port);
  for (std::size_t i = 0; i < info->cmdline.size(); ++i) {
    const std::string& arg = info->cmdline[i];
    if (is_engine_script(arg)) script = true;
    if (arg == "serve") serve = true;
    if (arg == "--port" && i + 1 < info->cmdline.size() && info->cmdline[i + 1] == port_text) port_given = true;
  }
  if (!script || !serve || !port_given) return false;
  return info->start_unix_ms <= recorded_at_unix_ms + START_TIME_SLACK_MS;
}

void reclaim_recorded_sidecar(const std::string& brain) {
  auto file = sidecar_state_file_path(brain);
  if (!file) return;
  auto text = read_whole_file(file->string());
  if (!text || !utf8_valid(*text)) return;
  auto record = parse_sidecar_state_record(*text);
  if (!record) return;
  const std::optional<std::int64_t> recorded_at = mtime_unix_ms(*file);
  if (platform::is_pid_alive(record->pid)) {
    // Read once: the kill below reaches only the process judged here.
    auto info = platform::read_process_info(record->pid);
    if (info && recorded_at && is_recorded_engine(*info, record->port, *recorded_at)) {
      VLOG_WARN(LOCK_LOG_TARGET,
                "brain sidecar: reclaiming a live sidecar (pid={}, port={}) recorded for '{}' \u2014 tree-killing "
                "before spawning a fresh one",
                record->pid, record->port, brain);
      platform::kill_process_tree_if_unchanged(record->pid, info->starttime_ticks);
    } else {
      VLOG_DEBUG(LOCK_LOG_TARGET,
                 "brain sidecar: pid {} recorded for '{}' is no longer its sidecar \u2014 left alone", record->pid,
                 brain);
    }
  }
  std::error_code ec;
  fs::remove(*file, ec);
}

void write_sidecar_state(const std::string& brain, std::uint32_t pid, std::uint16_t port) {
  auto dir = sidecar_state_dir();
  if (!dir) return;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) {
    VLOG_DEBUG(LOCK_LOG_TARGET, "brain sidecar: could not create state dir {}: {}", utf8_lossy(dir->string()),
               os_error_text(ec.value()));
    return;
  }
  const fs::path file = *dir / (sidecar_key_for_brain(brain) + ".json");
  if (auto w = write_whole_file_in_place(file.string(), serialise_sidecar_state_record({pid, port})); !w) {
    VLOG_DEBUG(LOCK_LOG_TARGET, "brain sidecar: could not write state file {}: {}", utf8_lossy(file.string()),
               os_error_text(w.error()));
  }
}

}  // namespace vorn::commands::brain::sidecar
