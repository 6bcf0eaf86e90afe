#pragma once
// Mission worktrees: each mission's agent works in a git worktree of its own,
// on a new branch, in <repo>/.vorn/worktrees/<folder name>. The branch name is
// the only key: the folder is recomputed from it wherever it is needed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "ipc/project_registry.hpp"
#include "base/result.hpp"

namespace vorn::commands::git {

// The folder name of a branch: every Unicode letter, Unicode number and "_"
// stays, every other character becomes "-" (one per character; no case
// change, no collapsing, no trimming). "agent/M12-fix login" gives
// "agent-M12-fix-login"; "feature/été" gives "feature-été".
std::string worktree_dir_name(std::string_view branch);

// <repo>/.vorn/worktrees: the folder every mission worktree of `repo_path` lives in.
std::string mission_worktrees_parent(const std::string& repo_path);
// The absolute worktree folder of `branch`: `repo_path` as given, then
// ".vorn", "worktrees" and the folder name.
std::string mission_worktree_folder(const std::string& repo_path, std::string_view branch);
// The same, relative to the repository: ".vorn/worktrees/<folder name>".
std::string mission_worktree_relative(std::string_view branch);

// True when git's standard error of a failed "worktree add" names lock
// contention ("index.lock", "Unable to create", "another git process",
// "lock file") or an over-long path ("Filename too long", "Could not reset
// index").
bool is_worktree_add_retryable(std::string_view stderr_text);

// True when `name` is a valid branch name that git takes literally, the
// names "git check-ref-format --branch" prints back unchanged: "refs/heads/"
// followed by it is a well-formed ref, it does not begin with "-" and is not
// "HEAD". Such a name can never reach git as an option or as a revision
// expression ("@{-1}", "main@{upstream}"). Checked here, without a process.
bool is_plain_branch_name(std::string_view name);

// Merges `merge_branches` into the new worktree, in order ("merge --no-edit").
// A merge that fails is aborted, the worktree is removed again and the error
// names the branch.
Result<void> merge_dependency_branches(const std::string& worktree_abs, const std::string& repo_path,
                                       const std::string& worktree_rel,
                                       const std::optional<std::vector<std::string>>& merge_branches);

// Creates the mission worktree of `branch` (from `base_branch`, or the
// current HEAD when absent), merges the dependency branches into it and
// answers its absolute folder. Lock contention is retried with pauses of
// 250, 500, 750 and 1000 ms taken through `clock.sleep`; an over-long path
// falls back to a worktree without checkout.
Result<std::string> agent_create_worktree(ProjectRegistry& registry, const std::string& repo_path,
                                          const std::string& branch, const std::optional<std::string>& base_branch,
                                          const std::optional<std::vector<std::string>>& merge_branches,
                                          const Clock& clock = Clock::real());

}  // namespace vorn::commands::git
