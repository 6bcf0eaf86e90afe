/*
 * Passes IPC calls on to the worktree functions and turns their results into IPC answers. Commands
 * given an application handle look up the registry in it on each call, while the diff command
 * receives the registry directly. No argument is checked at this level.
 */
#include "commands/git/worktree_commands.hpp"

#include "commands/git/worktree.hpp"
#include "commands/git/worktree_merge.hpp"

namespace vorn::commands::git {
namespace {

// With no registry managed there is no project root: the guard's refusal.
std::shared_ptr<ProjectRegistry> registry_of(const AppHandle& app) {
  if (auto r = app.try_state<ProjectRegistry>()) return r;
  return std::make_shared<ProjectRegistry>();
}

}  // namespace

ipc::Answer agent_create_worktree_command(std::string repo_path, std::string branch,
                                          std::optional<std::string> base_branch,
                                          std::optional<std::vector<std::string>> merge_branches, AppHandle app) {
  // The temporary shared pointer lives until the whole expression ends, so the registry reference
  // stays valid throughout the call.
  return ipc::string_or_error(agent_create_worktree(*registry_of(app), repo_path, branch, base_branch, merge_branches));
}

ipc::Answer agent_discard_worktree_command(std::string repo_path, std::string worktree_path, std::string branch,
                                           AppHandle app) {
  return ipc::null_or_error(agent_discard_worktree(*registry_of(app), repo_path, worktree_path, branch));
}

ipc::Answer agent_merge_worktree_command(std::string repo_path, std::string branch,
                                         std::optional<std::string> merge_into_dir, AppHandle app) {
  return ipc::string_or_error(agent_merge_worktree(*registry_of(app), repo_path, branch, merge_into_dir));
}

ipc::Answer agent_worktree_diff_command(std::string worktree_path, std::shared_ptr<ProjectRegistry> registry) {
  // With no base branch passed, the diff starts at HEAD and shows uncommitted work only.
  // `registry` is dereferenced unchecked and must not be null.
  return ipc::string_or_error(agent_worktree_diff(*registry, worktree_path));
}

ipc::Answer git_revert_merge_command(std::string repo_path, std::string merge_sha, AppHandle app) {
  return ipc::string_or_error(git_revert_merge(*registry_of(app), repo_path, merge_sha));
}

}  // namespace vorn::commands::git
