#pragma once
// The interface's organisation and team state on disk, in the teams folder
// ("<local profile>/vorn/teams", or FALLBACK_TEAMS_DIR without a local
// profile folder; computed afresh by every command):
// - "org-context.json": the OrgContextJson of `teams_resync` (also named
//   `teams_write_org_context`), pretty JSON with two blanks of indentation,
//   no line break at the end, replaced whole (created or truncated) on every
//   write;
// - "active.json": the interface's active team record, kept as opaque text;
// and `teams_archive_copy`, which copies a folder tree.
//
// The tree copy never follows a link inside the trees: an entry of the
// source that is a symbolic link is neither followed nor copied, and a link
// in the target where a folder or file is to be written fails the copy
// instead of being written through, so nothing is read or written outside
// the two folders the caller named.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/project_registry.hpp"
#include "ipc/records/teams.hpp"

namespace vorn::commands::teams {

inline constexpr const char* FALLBACK_TEAMS_DIR = "/tmp/vorn-teams";
inline constexpr const char* TEAMS_TARGET = "app_lib::commands::teams";

// The teams folder as text (invalid UTF-8 replaced by U+FFFD).
std::string teams_dir_for(const std::optional<std::filesystem::path>& local_profile);
std::string resolve_teams_dir(const AppHandle& app);

// The pretty text of "org-context.json".
std::string org_context_file_text(const ipc::records::OrgContextJson& context);

// Errors "write_org_context: create_dir_all: {}", "write_org_context: write: {}".
Result<void> write_org_context(const ipc::records::OrgContextJson& context, const std::string& teams_dir);

Result<void> teams_resync(const ipc::records::OrgContextJson& payload, const AppHandle& app);
Result<std::optional<std::string>> teams_active_config_read(const AppHandle& app);
Result<void> teams_active_config_write(const std::string& content, const AppHandle& app);
Result<void> teams_active_config_clear(const AppHandle& app);

// Both ends must lie inside one of `roots` (the teams folder and the open
// projects' roots, each in canonical form), judged by the path guard on the
// resolved paths, which are then copied with no link followed. Errors
// "teams_archive_copy: " followed by the guard's refusal (its file wording),
// "teams_archive_copy: source does not exist: {}", or those of
// copy_dir_recursive.
Result<void> teams_archive_copy(const std::string& src, const std::string& dst, const std::vector<std::string>& roots);

// The command: the roots are the teams folder (made when missing) and the
// registered project roots.
Result<void> teams_archive_copy_command(const std::string& src, const std::string& dst, const AppHandle& app,
                                        ProjectRegistry& registry);

// Creates `target` with its ancestors and copies the tree of `source` into
// it, entry by entry in listing order; a file of the same name is replaced.
// The first failure ends the copy; what was copied stays. Errors
// "copy_dir_recursive: create_dir_all {}: {}", "copy_dir_recursive: read_dir
// {}: {}", "copy_dir_recursive: entry: {}", "copy_dir_recursive: copy {}: {}".
Result<void> copy_dir_recursive(const std::string& source, const std::string& target);

}  // namespace vorn::commands::teams
