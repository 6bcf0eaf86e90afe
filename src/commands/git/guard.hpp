#pragma once
// The repository guard every git command runs first.
#include <string>

#include "ipc/project_registry.hpp"
#include "base/result.hpp"

namespace vorn::commands::git {

// The path guard (ipc/path_guard.hpp) for a git command's folder: answers
// `repo_path` resolved (canonical, inside a registered project root), which
// the command then runs git in; else fails with the guard's text unchanged.
// With no project registered: "no project roots registered — git operation
// denied".
Result<std::string> guard_repo(const std::string& repo_path, ProjectRegistry& registry);

}  // namespace vorn::commands::git
