/*
 * Copies an old profile's folders and one configuration file into the current profile, then
 * records the outcomes in a marker file whose presence stops later runs. migrate_legacy_profile
 * finds the folders, checks the marker, runs the items one after another and writes the marker
 * last. Folder items are built under a staging name and renamed into place, while the file item
 * goes through an atomic write. A failed item does not stop the others, and the marker is written
 * all the same, so that item is not tried again while the marker exists. Logging is a separate
 * step that reads the finished report.
 */
#include "migration/migration.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include <fmt/core.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/path_status.hpp"
#include "base/text/debug_quoted.hpp"
#include "base/text/utf8.hpp"
#include "platform/process/process.hpp"

namespace vorn::migration {

namespace fs = std::filesystem;

namespace {

// The folder items, in their order, all from old local to new local.
constexpr std::string_view FOLDER_ITEMS[] = {"EBWebView", "vorn", "vornbrain"};
constexpr std::string_view FILE_ITEM = "brain-config.json";

// Treats the value as an errno, which is what std::filesystem reports on POSIX, so these messages
// read like those of direct system calls.
std::string ec_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// The error is dropped because the callers are already returning an earlier failure, which is the
// one worth reporting.
void remove_all_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The kind of a file that a file copy cannot take; none for a regular
// file, a folder or a link.
std::optional<std::string> special_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return std::nullopt;
}

// Opens the file at `source` (links followed) for reading; `st` receives
// its status. Anything but a regular file is refused. The open never waits:
// a FIFO put in the file's place meanwhile is refused, not waited on.
Result<UniqueFd> open_source_file(const fs::path& source, struct stat& st) {
  // O_NONBLOCK lets the open of a FIFO return at once without a writer; O_NOCTTY keeps a terminal
  // device from becoming the controlling terminal.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!in) return err(os_error_text(errno));
  // The status comes from the open descriptor, not the path, so type and mode belong to the very
  // file that is read, even if the path is replaced meanwhile.
  if (::fstat(in.get(), &st) != 0) return err(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err("the source path is neither a regular file nor a symlink to a regular file");
  return in;
}

// Copies the content of the file at `source` (links followed) into a new
// file at `target` opened with `flags`; the target keeps the source's mode.
Result<void> copy_contents(const fs::path& source, const fs::path& target, int flags) {
  struct stat st {};
  auto in = open_source_file(source, st);
  if (!in) return err(in.error());
  // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644.
  UniqueFd out(::open(target.c_str(), flags | O_WRONLY | O_CLOEXEC, st.st_mode & 07777));
  if (!out) return err(os_error_text(errno));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    if (n == 0) break;
    // A write may take less than asked. With n = 65536 and 40000 bytes taken, the next round
    // starts at 40000 with 25536 left.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return err(os_error_text(errno));
      }
      off += w;
    }
  }
  // Closed by hand because close can report a late write error, which a destructor could not
  // return. release() comes first so the descriptor is not closed twice.
  if (::close(out.release()) != 0) return err(os_error_text(errno));
  return {};
}

// The target is checked before the source, so existing data is reported as occupied even when the
// old profile has nothing to offer. Entries passed over are added to `skipped` even if the copy
// later fails.
MigrationOutcome migrate_folder_item(const MigrationFolders& f, std::string_view name,
                                     std::vector<SkippedEntry>& skipped) {
  fs::path src = f.old_local / name;
  fs::path dst = f.new_local / name;
  fs::path staging = f.new_local / (std::string(name) + std::string(STAGING_SUFFIX));
  if (entry_exists_no_follow(dst)) return MigrationOutcome::target_occupied();
  if (!is_folder_following_links(src)) return MigrationOutcome::source_absent();
  // A leftover from a run that ended midway must go first, or its files would mix with the new
  // copy.
  if (entry_exists_no_follow(staging)) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (ec) return MigrationOutcome::failed("stale staging dir not removable: " + ec_text(ec));
  }
  {
    std::error_code ec;
    fs::create_directories(f.new_local, ec);
    if (ec) return MigrationOutcome::failed("cannot create target root: " + ec_text(ec));
  }
  if (auto r = copy_dir_for_migration(src, staging, &skipped); !r) {
    remove_all_quietly(staging);
    return MigrationOutcome::failed("copy failed: " + r.error());
  }
  // Both names share one parent, so the finished folder appears in a single step. If a non-empty
  // folder has turned up at `dst` since the check, the rename fails instead of merging into it.
  if (::rename(staging.c_str(), dst.c_str()) != 0) {
    // The text is taken before the clean-up, whose own system calls may change errno.
    std::string e = os_error_text(errno);
    remove_all_quietly(staging);
    return MigrationOutcome::failed("rename into place failed: " + e);
  }
  return MigrationOutcome::copied();
}

// Needs no staging name of its own, as copy_file_for_migration already writes through a temporary
// file.
MigrationOutcome migrate_file_item(const MigrationFolders& f) {
  fs::path src = f.old_roaming / FILE_ITEM;
  fs::path dst = f.new_roaming / FILE_ITEM;
  if (entry_exists_no_follow(dst)) return MigrationOutcome::target_occupied();
  if (!is_regular_following_links(src)) return MigrationOutcome::source_absent();
  {
    std::error_code ec;
    fs::create_directories(dst.parent_path(), ec);
    if (ec) return MigrationOutcome::failed("cannot create target dir: " + ec_text(ec));
  }
  if (auto r = copy_file_for_migration(src, dst); !r) return MigrationOutcome::failed("copy failed: " + r.error());
  return MigrationOutcome::copied();
}

}  // namespace

std::string outcome_debug(const MigrationOutcome& o) {
  switch (o.kind) {
    case MigrationOutcome::Kind::Copied: return "Copied";
    case MigrationOutcome::Kind::SourceAbsent: return "SourceAbsent";
    case MigrationOutcome::Kind::TargetOccupied: return "TargetOccupied";
    case MigrationOutcome::Kind::Failed: return "Failed(" + debug_quoted(o.error) + ")";
  }
  return {};
}

std::optional<MigrationFolders> migration_folders(std::string_view identifier, const EnvReader& env) {
  // Both bases are required, although each item uses only one of them.
  auto local = local_data_base(env);
  auto roaming = roaming_data_base(env);
  if (!local || !roaming) return std::nullopt;
  MigrationFolders f;
  f.old_local = *local / LEGACY_IDENTIFIER;
  f.new_local = *local / identifier;
  f.old_roaming = *roaming / LEGACY_IDENTIFIER;
  f.new_roaming = *roaming / identifier;
  f.marker = f.new_local / MARKER_NAME;
  return f;
}

MigrationReport migrate_legacy_profile(std::string_view identifier, const EnvReader& env) {
  MigrationReport report;
  auto folders = migration_folders(identifier, env);
  if (!folders) {
    report.message = "LOCALAPPDATA/APPDATA not set \u2014 nothing to migrate";
    return report;
  }
  const MigrationFolders& f = *folders;
  if (entry_exists_no_follow(f.marker)) {
    report.message = "marker present \u2014 already migrated";
    return report;
  }
  // With only one old folder missing the items still run, and those without a source come back as
  // SourceAbsent.
  if (!entry_exists_no_follow(f.old_local) && !entry_exists_no_follow(f.old_roaming)) {
    if (auto r = write_migration_marker(f.marker, {}); !r)
      report.message = "no old profile; marker write failed: " + r.error();
    else
      report.message = "no old profile found \u2014 fresh install";
    return report;
  }
  for (std::string_view name : FOLDER_ITEMS)
    report.items.emplace_back(std::string(name), migrate_folder_item(f, name, report.skipped));
  report.items.emplace_back(std::string(FILE_ITEM), migrate_file_item(f));
  // Means the items were attempted, not that they succeeded; log_migration_report chooses its form
  // by this.
  report.performed = true;
  // Without a marker the next run goes through the items again, and those copied now are then
  // found as TargetOccupied.
  if (auto r = write_migration_marker(f.marker, report.items); !r)
    report.message = "marker write failed (will re-check next boot): " + r.error();
  return report;
}

Result<void> copy_dir_for_migration(const fs::path& source, const fs::path& target,
                                    std::vector<SkippedEntry>* skipped) {
  {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return err(ec_text(ec));
  }
  DIR* dir = ::opendir(source.c_str());
  if (!dir) return err(os_error_text(errno));
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return err(os_error_text(errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    fs::path from = source / name;
    fs::path to = target / name;
    struct stat st {};
    // lstat reports a link as a link, so a linked folder is never entered and link loops cannot
    // cause endless recursion.
    if (::lstat(from.c_str(), &st) != 0) return err(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto r = copy_dir_for_migration(from, to, skipped); !r) return r;
      continue;
    }
    // A link is judged by what it leads to; a dangling one fails the copy
    // below, as a file copy of it would.
    struct stat target_st = st;
    // When the link leads nowhere its own status is restored. That is no special kind, so the
    // entry reaches copy_contents, whose open reports the error.
    if (S_ISLNK(st.st_mode) && ::stat(from.c_str(), &target_st) != 0) target_st = st;
    if (auto kind = special_kind(target_st.st_mode)) {
      if (skipped) skipped->push_back({from, *kind});
      continue;
    }
    if (auto r = copy_contents(from, to, O_CREAT | O_TRUNC); !r) return r;
  }
  return {};
}

// Holds the whole file in memory before writing, so it suits small files; the source's mode is
// passed on with the bytes.
Result<void> copy_file_for_migration(const fs::path& source, const fs::path& target) {
  struct stat st {};
  auto in = open_source_file(source, st);
  if (!in) return err(in.error());
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  // Never replace a target that appeared meanwhile: the current profile wins.
  auto written = write_file_atomically(
      target, bytes, {.mode = st.st_mode & 07777, .fixed_temp_suffix = ".tmp", .no_replace = true});
  if (!written) return err(os_error_text(written.error().code));
  return {};
}

// One copied item "vorn" gives the heading line and then "vorn: Copied". With no items, the
// heading is followed by an empty line.
std::string migration_marker_content(const std::vector<MigrationItem>& items) {
  std::string out = fmt::format("migrated from {}\n", LEGACY_IDENTIFIER);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += '\n';
    out += items[i].first + ": " + outcome_debug(items[i].second);
  }
  out += '\n';
  return out;
}

Result<void> write_migration_marker(const fs::path& marker, const std::vector<MigrationItem>& items) {
  {
    std::error_code ec;
    fs::create_directories(marker.parent_path(), ec);
    if (ec) return err(ec_text(ec));
  }
  std::string content = migration_marker_content(items);
  UniqueFd out(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) return err(os_error_text(errno));
  for (std::size_t off = 0; off < content.size();) {
    ssize_t w = ::write(out.get(), content.data() + off, content.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    off += static_cast<std::size_t>(w);
  }
  return {};
}

// For a run not performed, the message is the reason and is logged as information. After a
// performed run it is set only when the marker could not be written, hence the warning.
void log_migration_report(const MigrationReport& report) {
  if (!report.performed) {
    if (report.message) VLOG_INFO(LOG_TARGET, "profile migration skipped: {}", *report.message);
    return;
  }
  for (const auto& [item, outcome] : report.items) {
    switch (outcome.kind) {
      case MigrationOutcome::Kind::Copied: VLOG_INFO(LOG_TARGET, "profile migration: {} copied", item); break;
      case MigrationOutcome::Kind::SourceAbsent:
        VLOG_INFO(LOG_TARGET, "profile migration: {} absent in old profile", item);
        break;
      case MigrationOutcome::Kind::TargetOccupied:
        VLOG_INFO(LOG_TARGET, "profile migration: {} already present \u2014 kept", item);
        break;
      case MigrationOutcome::Kind::Failed:
        VLOG_WARN(LOG_TARGET,
                  "profile migration: {} FAILED ({}) \u2014 partial copy removed, starting fresh for this item", item,
                  outcome.error);
        break;
    }
  }
  for (const auto& entry : report.skipped) {
    VLOG_INFO(LOG_TARGET, "profile migration: skipped '{}' \u2014 a {}, not a regular file, folder or link",
              utf8_lossy(entry.path.string()), entry.kind);
  }
  if (report.message) VLOG_WARN(LOG_TARGET, "profile migration: {}", *report.message);
}

}  // namespace vorn::migration
