#include "commands/git/guard.hpp"

#include "ipc/project_root_guard.hpp"

namespace vorn::commands::git {

Result<void> guard_repo(const std::string& repo_path, ProjectRegistry& registry) {
  return paths::ensure_path_in_registered_projects(repo_path, registry);
}

}  // namespace vorn::commands::git
