#pragma once
// Read-only views of a repository's branches and history: the local
// branches, recent commits, and the agent branches left behind by mission
// worktrees, sorted into those that still hold commits HEAD lacks and those
// that hold nothing new. Each command runs the repository guard first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/records/git.hpp"
#include "ipc/project_registry.hpp"
#include "base/result.hpp"

namespace vorn::commands::git {

using ipc::records::GitLogEntry;
using ipc::records::OrphanWorktreeEntry;
using ipc::records::OrphanWorktrees;

inline constexpr std::uint32_t DEFAULT_LOG_LIMIT = 50;

// An agent branch: a name (trimmed) longer than four bytes, not "master",
// that begins with "agent/", or is "M", ASCII digits, "-", anything, and
// ends with "-wt" (the "-" may be the one of the ending: "M7-wt"). Byte-wise
// and case-sensitive.
bool is_agent_branch(std::string_view name);

// The commits of `git log --pretty=format:%H%x00%s%x00%an%x00%ai` output: one
// per line that splits at its first three NULs into four fields (each
// trimmed); other lines are skipped.
std::vector<GitLogEntry> parse_log(std::string_view output);

Result<std::vector<std::string>> git_branches(const std::string& repo_path, ProjectRegistry& registry);
// At most `limit` commits (DEFAULT_LOG_LIMIT when absent), newest first.
Result<std::vector<GitLogEntry>> git_log(const std::string& repo_path, std::optional<std::uint32_t> limit,
                                         ProjectRegistry& registry);
Result<OrphanWorktrees> git_orphan_worktrees(const std::string& repo_path, ProjectRegistry& registry);

}  // namespace vorn::commands::git
