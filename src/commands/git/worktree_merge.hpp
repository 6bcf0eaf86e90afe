#pragma once
// What happens to a mission worktree once its agent is done: its diff is
// shown, and it is merged back with a merge commit or thrown away; a merge
// that was made can be reverted.
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "ipc/project_registry.hpp"
#include "base/result.hpp"

namespace vorn::commands::git {

// Untracked files larger than this are left out of a worktree's diff.
inline constexpr std::uint64_t UNTRACKED_DIFF_MAX_BYTES = 1024 * 1024;

// The HEAD commit of `folder` ("rev-parse HEAD"), trimmed. Errors:
// "git rev-parse HEAD failed: {}", "git rev-parse HEAD error: {}".
Result<std::string> git_head_sha(const std::string& folder);

// "git diff HEAD" of the worktree, followed by every untracked text file as
// an all-added diff block. Untracked files are read without following links;
// anything but a regular file, a file over UNTRACKED_DIFF_MAX_BYTES and a
// file that is not UTF-8 are left out.
// With a `base_branch`, the tracked part is "git diff <merge-base>" instead:
// the branch and its worktree against the point where the branch left the
// base, committed and uncommitted changes alike. Errors besides the guard's:
//   "agent_worktree_diff: base '{}' names no commit"
//   "agent_worktree_diff: the branch has no common history with '{}'"
Result<std::string> agent_worktree_diff(ProjectRegistry& registry, const std::string& worktree_path,
                                        const std::optional<std::string>& base_branch = std::nullopt);

// Commits what the agent left in the worktree of `branch` ("feat(agent):
// mission on {branch}"), merges the branch into `merge_into_dir` (or the
// repository) with a merge commit "merge(agent): {branch}", removes the
// worktree and the branch, and answers the target's new HEAD. A conflict is
// aborted and reported as "MERGE_CONFLICT: {detail}". A branch that brings
// nothing new (the target's HEAD stays where it was) fails with
// "agent_merge_worktree: nothing to merge: the branch '{branch}' has no
// changes", and the worktree and the branch stay.
Result<std::string> agent_merge_worktree(ProjectRegistry& registry, const std::string& repo_path,
                                         const std::string& branch, const std::optional<std::string>& merge_into_dir,
                                         const Clock& clock = Clock::real());

// Removes the worktree and its branch after the guard accepted `repo_path`.
// A worktree folder that is not inside <repo>/.vorn/worktrees (as given or
// once links are resolved) is refused with an error and nothing is removed:
//   "agent_discard_worktree: refusing to remove '{}': not inside
//    <repo>/.vorn/worktrees/ — nothing was removed"
// A folder already absent is no error; the removal's own problems are only
// logged.
Result<void> agent_discard_worktree(ProjectRegistry& registry, const std::string& repo_path,
                                    const std::string& worktree_path, const std::string& branch,
                                    const Clock& clock = Clock::real());

// Reverts the merge commit `merge_sha` against its first parent and answers
// the new HEAD. A commit without a second parent is refused; a revert that
// fails is aborted.
Result<std::string> git_revert_merge(ProjectRegistry& registry, const std::string& repo_path,
                                     const std::string& merge_sha);

}  // namespace vorn::commands::git
