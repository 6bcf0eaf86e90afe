#pragma once
// Removal of a mission worktree and of its branch: git's forced removal,
// tried up to 8 times 300 ms apart with a direct deletion of the folder as a
// fall-back inside every attempt, and "worktree prune" after every ending.
// Nothing outside <repo>/.vorn/worktrees is ever removed, judged on the
// folder as given and again once links are resolved.
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace vorn::commands::worktree_cleanup {

inline constexpr int REMOVE_ATTEMPTS = 8;
inline constexpr std::chrono::milliseconds REMOVE_PAUSE{300};

// "git worktree prune" in the repository; every outcome is ignored.
void prune_worktrees(const std::string& repo);

// The refusal text ("refusing to remove '{}': not inside
// <repo>/.vorn/worktrees/") when remove_worktree_with_retry would refuse
// `worktree` as it stands now; nothing for a folder it would remove or that
// is already absent.
std::optional<std::string> removal_refusal(const std::string& repo, const std::string& worktree);

// Removes the worktree folder `worktree` of `repo`. Errors:
//   "refusing to remove '{}': not inside <repo>/.vorn/worktrees/"
//   "worktree removal failed after {} attempts for '{}': {}"
Result<void> remove_worktree_with_retry(const std::string& repo, const std::string& worktree,
                                        const Clock& clock = Clock::real());

// Force-deletes `branch` ("git branch -D"); problems are only logged.
void delete_branch_force(const std::string& repo, const std::string& branch);

// Removes the worktree, then force-deletes its branch (also when the removal
// failed). The branch is deleted only when it belongs to that folder: the
// folder lies inside <repo>/.vorn/worktrees and its name is the branch's
// folder name. Reports nothing; problems are logged.
void cleanup_worktree_and_branch(const std::string& repo, const std::string& worktree, const std::string& branch,
                                 const Clock& clock = Clock::real());

}  // namespace vorn::commands::worktree_cleanup
