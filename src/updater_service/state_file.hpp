#pragma once
// The updater's memory between starts: "state.json" in the "updates" folder
// of the local profile folder. Every operation loads the whole state, changes
// some fields and saves the whole state back.
//
// Loading never fails: a missing, unreadable, non-UTF-8 or invalid file (bad
// JSON, text after the value, a key twice in one object, a value of the wrong
// type, a staged record without one of its three required keys) gives the
// default state, with nothing taken over from the file. An object is read by
// its exact keys (others skipped); an array holding the values in key order
// is read the same way.
//
// Saving writes pretty JSON (every key, null for an absent value) to
// "state.json.tmp" beside it, then renames that over "state.json".
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorn::updater_service {

// The installer waiting to be applied.
struct StagedUpdate {
  std::string version;
  std::string file;    // file name inside the "updates" folder
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::optional<std::string> notes;
  std::uint32_t attempts = 0;  // starts that already handed over to it

  bool operator==(const StagedUpdate&) const = default;
};

struct UpdaterState {
  bool auto_update = true;
  std::optional<std::string> ignored_version;
  std::optional<std::string> last_check_at;
  std::optional<std::string> last_error;
  std::optional<StagedUpdate> staged;
  std::optional<std::string> installing_from;

  bool operator==(const UpdaterState&) const = default;
};

// "<folder>/updates" and the state file in it.
std::filesystem::path updates_dir(const std::filesystem::path& local_profile);
std::filesystem::path state_file_path(const std::filesystem::path& local_profile);

// The state read from its text; the reason when the text is not a valid state.
Result<UpdaterState> parse_updater_state(std::string_view text);
// The file's text: pretty JSON, keys in their fixed order, no final newline.
std::string render_updater_state(const UpdaterState& state);

// Held around one load-change-save cycle of the commands and of staging, so
// that two cycles of this process never overwrite each other's change.
std::mutex& state_cycle_lock();

UpdaterState load_updater_state(const std::filesystem::path& local_profile);
// Fails with "create_dir_all({}) failed: {}", "write({}) failed: {}" or
// "rename({} -> {}) failed: {}"; a failed save leaves "state.json" whole.
Result<void> save_updater_state(const std::filesystem::path& local_profile, const UpdaterState& state);

}  // namespace vorn::updater_service
