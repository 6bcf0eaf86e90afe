#pragma once
// The command rows of git and the mission worktrees (body and parameters of each command); the
// application's command table is assembled from the rows of every subject.
#include <vector>

#include "ipc/command.hpp"

namespace vorn::commands::git {

std::vector<ipc::Command> rows();

}  // namespace vorn::commands::git
