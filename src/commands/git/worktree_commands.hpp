#pragma once
// The IPC bodies of the mission-worktree commands and of the merge revert.
// The asynchronous ones run on the blocking pool (the command table's async
// form) and take the project registry from the application handle there.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_handle.hpp"
#include "lib/ipc/command.hpp"
#include "lib/project_registry.hpp"

namespace vorn::commands::git {

ipc::Answer agent_create_worktree_command(std::string repo_path, std::string branch,
                                          std::optional<std::string> base_branch,
                                          std::optional<std::vector<std::string>> merge_branches, AppHandle app);
ipc::Answer agent_discard_worktree_command(std::string repo_path, std::string worktree_path, std::string branch,
                                           AppHandle app);
ipc::Answer agent_merge_worktree_command(std::string repo_path, std::string branch,
                                         std::optional<std::string> merge_into_dir, AppHandle app);
ipc::Answer agent_worktree_diff_command(std::string worktree_path, std::shared_ptr<ProjectRegistry> registry);
ipc::Answer git_revert_merge_command(std::string repo_path, std::string merge_sha, AppHandle app);

}  // namespace vorn::commands::git
