/*
 * Passes the folder to the shared path guard, marked as a git use.
 */
#include "commands/git/guard.hpp"

#include "ipc/path_guard.hpp"

namespace vorn::commands::git {

Result<std::string> guard_repo(const std::string& repo_path, ProjectRegistry& registry) {
  return ipc::guard_path(repo_path, registry, ipc::PathUse::Git);
}

}  // namespace vorn::commands::git
