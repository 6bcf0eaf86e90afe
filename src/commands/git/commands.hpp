/*
 * Declares one body per git command; each takes its arguments by value, so a call owns its strings
 * and keeps a share of the registry alive while it runs.
 */
#pragma once
// The IPC bodies of the git commands, as the command table calls them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/ipc/command.hpp"
#include "lib/project_registry.hpp"

namespace vorn::commands::git {

using RegistryPtr = std::shared_ptr<ProjectRegistry>;

// Success and failure both come back inside the Answer.
ipc::Answer git_status_command(std::string repo_path, RegistryPtr registry);
ipc::Answer git_current_branch_command(std::string repo_path, RegistryPtr registry);
ipc::Answer git_diff_command(std::string repo_path, std::string file_path, RegistryPtr registry);
ipc::Answer git_commit_command(std::string repo_path, std::string message, RegistryPtr registry);
// The paths arrive as one list, so a single call can stage several files.
ipc::Answer git_stage_command(std::string repo_path, std::vector<std::string> paths, RegistryPtr registry);
ipc::Answer git_unstage_command(std::string repo_path, std::vector<std::string> paths, RegistryPtr registry);
ipc::Answer git_can_push_command(std::string repo_path, RegistryPtr registry);
ipc::Answer git_push_command(std::string repo_path, RegistryPtr registry);
ipc::Answer git_branches_command(std::string repo_path, RegistryPtr registry);
// Without a limit the log holds at most DEFAULT_LOG_LIMIT commits, which is 50.
ipc::Answer git_log_command(std::string repo_path, std::optional<std::uint32_t> limit, RegistryPtr registry);
// Answers a record with two lists, empty and recoverable.
ipc::Answer git_orphan_worktrees_command(std::string repo_path, RegistryPtr registry);

}  // namespace vorn::commands::git
