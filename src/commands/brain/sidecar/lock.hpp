#pragma once
// The cross-process guard around an engine start for one brain, and the
// record of the last engine that became ready for it. Everything lives in
// <VORN_APP_LOCAL_DATA_DIR>/vornbrain-sidecars; without that variable there
// is no guard and no record.
//
// Per brain (key: lower-case hex SHA-1 of the brain path's text, unchanged):
// - <key>.lock: made exclusively (O_CREAT | O_EXCL) by the process that starts
//   an engine, holding that process's id, deleted when the start is over.
// - <key>.guard: a file that is only ever locked (flock), never removed:
//   the reclaim of a lock whose owner is gone happens while holding it, after
//   reading the owner again, so two processes that find the same stale lock
//   never both come out holding it.
// - <key>.json: {"pid":N,"port":P} of the last engine that answered its
//   readiness probe; consumed by the next start for the brain.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/process/proc_info.hpp"

namespace vorn::commands::brain::sidecar {

inline constexpr const char* LOCK_LOG_TARGET = "app_lib::commands::brain::sidecar::lock";
inline constexpr const char* SIDECAR_STATE_DIR_NAME = "vornbrain-sidecars";

struct SidecarStateRecord {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  bool operator==(const SidecarStateRecord&) const = default;
};

// Strict: both keys required, each once, within range; other keys ignored.
Result<SidecarStateRecord> parse_sidecar_state_record(std::string_view text);
// {"pid":N,"port":P}, no blanks, no line end.
std::string serialise_sidecar_state_record(const SidecarStateRecord& record);

// A held spawn lock; letting go of it deletes the lock file (errors ignored).
class SidecarSpawnLock {
 public:
  SidecarSpawnLock() = default;
  explicit SidecarSpawnLock(std::filesystem::path path) : path_(std::move(path)) {}
  SidecarSpawnLock(SidecarSpawnLock&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  SidecarSpawnLock& operator=(SidecarSpawnLock&& other) noexcept;
  SidecarSpawnLock(const SidecarSpawnLock&) = delete;
  SidecarSpawnLock& operator=(const SidecarSpawnLock&) = delete;
  ~SidecarSpawnLock() { release(); }

  bool held() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  // release_sidecar_spawn_lock.
  void release();

 private:
  std::filesystem::path path_;
};

enum class SpawnLockKind {
  Unguarded,  // no state folder: go on without a lock
  Busy,       // someone else starts an engine for this brain, or the lock cannot be judged
  Held,
};

struct SpawnLockOutcome {
  SpawnLockKind kind = SpawnLockKind::Busy;
  SidecarSpawnLock guard;  // holds the lock when kind is Held
};

// <VORN_APP_LOCAL_DATA_DIR>/vornbrain-sidecars; none when the variable is
// unset or not UTF-8.
std::optional<std::filesystem::path> sidecar_state_dir();
std::string sidecar_key_for_brain(const std::string& brain);
std::optional<std::filesystem::path> sidecar_state_file_path(const std::string& brain);

// Creates the file exclusively (never through a link) with our process id in
// it; false when it could not be created, whatever the reason.
bool try_create_spawn_lock_file(const std::filesystem::path& lock_file);

SpawnLockOutcome acquire_sidecar_spawn_lock(const std::string& brain);

// Whether `process` is the engine recorded in a state file written at
// `recorded_at_unix_ms` for `port`: our user, a command line with the engine
// script, "serve" and "--port <port>", and a start before the record was
// written (a pid handed on after the engine ended belongs to a later start).
bool is_recorded_engine(const platform::ProcessInfo& process, std::uint16_t port, std::int64_t recorded_at_unix_ms);

// Ends the engine recorded for the brain (only when it still is that engine)
// with its tree, and deletes the record. A record that cannot be read or
// parsed is left alone.
void reclaim_recorded_sidecar(const std::string& brain);

// Records the ready engine; failures are logged at Debug only.
void write_sidecar_state(const std::string& brain, std::uint32_t pid, std::uint16_t port);

}  // namespace vorn::commands::brain::sidecar
