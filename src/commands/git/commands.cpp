/*
 * Adapts the git functions to the answer type of the command interface. Each body passes its
 * arguments on together with the registry, then converts the typed result or error into an answer.
 * The git work, including the repository guard, stays in the functions called.
 */
#include "commands/git/commands.hpp"

#include "commands/git/branches.hpp"
#include "commands/git/repo_commands.hpp"

namespace vorn::commands::git {

// The registry pointer is dereferenced without a test, here and in the other bodies, so callers
// must supply one.
ipc::Answer git_status_command(std::string repo_path, RegistryPtr registry) {
  return ipc::record_or_error(git_status(repo_path, *registry));
}

ipc::Answer git_current_branch_command(std::string repo_path, RegistryPtr registry) {
  return ipc::string_or_error(git_current_branch(repo_path, *registry));
}

ipc::Answer git_diff_command(std::string repo_path, std::string file_path, RegistryPtr registry) {
  return ipc::string_or_error(git_diff(repo_path, file_path, *registry));
}

// A commit has no value to report, so only success or the error text reaches the caller; staging,
// unstaging and pushing answer the same way.
ipc::Answer git_commit_command(std::string repo_path, std::string message, RegistryPtr registry) {
  return ipc::null_or_error(git_commit(repo_path, message, *registry));
}

ipc::Answer git_stage_command(std::string repo_path, std::vector<std::string> paths, RegistryPtr registry) {
  return ipc::null_or_error(git_stage(repo_path, paths, *registry));
}

ipc::Answer git_unstage_command(std::string repo_path, std::vector<std::string> paths, RegistryPtr registry) {
  return ipc::null_or_error(git_unstage(repo_path, paths, *registry));
}

ipc::Answer git_can_push_command(std::string repo_path, RegistryPtr registry) {
  return ipc::record_or_error(git_can_push(repo_path, *registry));
}

ipc::Answer git_push_command(std::string repo_path, RegistryPtr registry) {
  return ipc::null_or_error(git_push(repo_path, *registry));
}

ipc::Answer git_branches_command(std::string repo_path, RegistryPtr registry) {
  // The list holds plain strings, not records, so the error is passed on by hand and the list is
  // read only after that check.
  auto r = git_branches(repo_path, *registry);
  if (!r) return err(r.error());
  return ipc::answer_string_list(*r);
}

// An absent limit is passed through as it is; git_log picks the default.
ipc::Answer git_log_command(std::string repo_path, std::optional<std::uint32_t> limit, RegistryPtr registry) {
  return ipc::record_or_error(git_log(repo_path, limit, *registry));
}

ipc::Answer git_orphan_worktrees_command(std::string repo_path, RegistryPtr registry) {
  return ipc::record_or_error(git_orphan_worktrees(repo_path, *registry));
}

}  // namespace vorn::commands::git
