#pragma once
// The repository guard every git command runs first.
#include <string>

#include "ipc/project_registry.hpp"
#include "base/result.hpp"

namespace vorn::commands::git {

// Accepts `repo_path` when it lies inside a registered project root (the
// registered-projects guard), else fails with the guard's text unchanged.
// With no project registered: "no project roots registered — git operation
// denied". Changes nothing; the caller goes on with `repo_path` as given.
Result<void> guard_repo(const std::string& repo_path, ProjectRegistry& registry);

}  // namespace vorn::commands::git
