#pragma once
// One-time copy of the user's data from the previous bundle identifier's
// profile folders ("com.vorn.dev") into the current ones. It runs early in
// start-up, before logging exists, so it reports through a MigrationReport
// that the set-up hook logs later. It only copies: the old profile is never
// changed, and data already present in the current profile always wins.
//
// Folders are found as the current profile folders are (ipc/app.hpp): the
// local one under LOCALAPPDATA, else XDG_DATA_HOME, else ~/.local/share; the
// roaming one under APPDATA, else XDG_CONFIG_HOME, else ~/.config.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/app.hpp"
#include "base/result.hpp"

namespace vorn::migration {

inline constexpr std::string_view LEGACY_IDENTIFIER = "com.vorn.dev";
inline constexpr std::string_view MARKER_NAME = ".migrated-from-com.vorn.dev";
inline constexpr std::string_view STAGING_SUFFIX = ".migrating";
inline constexpr std::string_view LOG_TARGET = "app_lib::migration";

struct MigrationOutcome {
  enum class Kind { Copied, SourceAbsent, TargetOccupied, Failed };
  Kind kind = Kind::Copied;
  std::string error;  // Failed only

  static MigrationOutcome copied() { return {Kind::Copied, {}}; }
  static MigrationOutcome source_absent() { return {Kind::SourceAbsent, {}}; }
  static MigrationOutcome target_occupied() { return {Kind::TargetOccupied, {}}; }
  static MigrationOutcome failed(std::string e) { return {Kind::Failed, std::move(e)}; }
  bool operator==(const MigrationOutcome&) const = default;
};

// Debug form, as written into the marker: Copied, SourceAbsent,
// TargetOccupied, Failed("text") with the text escaped.
std::string outcome_debug(const MigrationOutcome& outcome);

using MigrationItem = std::pair<std::string, MigrationOutcome>;

// An entry of the old profile that a folder copy passed over: a FIFO, a
// socket or a device (or a link to one), which a file copy cannot take (a
// FIFO's open would wait for a writer forever).
struct SkippedEntry {
  std::filesystem::path path;
  std::string kind;  // "FIFO", "socket", "character device", "block device"
  bool operator==(const SkippedEntry&) const = default;
};

struct MigrationReport {
  std::vector<MigrationItem> items;   // in the order of the item table; empty when not run
  std::optional<std::string> message;
  bool performed = false;
  std::vector<SkippedEntry> skipped;  // in the order they were met
};

// The four folders and the marker of one migration.
struct MigrationFolders {
  std::filesystem::path old_local, new_local, old_roaming, new_roaming;
  std::filesystem::path marker;
};

// The folders for `identifier`; none when neither the local nor the roaming
// base folder can be found (no LOCALAPPDATA/XDG_DATA_HOME/HOME, or no
// APPDATA/XDG_CONFIG_HOME/HOME).
std::optional<MigrationFolders> migration_folders(std::string_view identifier, const EnvReader& env = real_env);

// Never fails, never logs.
MigrationReport migrate_legacy_profile(std::string_view identifier, const EnvReader& env = real_env);

// Copies the folder `source` into `target` (created with its parents). Real
// sub-folders are copied recursively; regular files and links with a file
// copy that follows links (so a link to a folder fails the copy). FIFOs,
// sockets and devices, and links to them, are passed over and added to
// `skipped` when given. Stops at the first error; what was copied stays.
Result<void> copy_dir_for_migration(const std::filesystem::path& source, const std::filesystem::path& target,
                                    std::vector<SkippedEntry>* skipped = nullptr);

// Copies the regular file `source` to `target` through a sibling temporary
// file and a rename, so `target` never exists half-written.
Result<void> copy_file_for_migration(const std::filesystem::path& source, const std::filesystem::path& target);

// The marker's content for `items`.
std::string migration_marker_content(const std::vector<MigrationItem>& items);

// Creates the marker's folder and writes the marker, replacing any file.
Result<void> write_migration_marker(const std::filesystem::path& marker, const std::vector<MigrationItem>& items);

// Logs the report under the target app_lib::migration, with one line for
// every entry the copy passed over.
void log_migration_report(const MigrationReport& report);

}  // namespace vorn::migration
