#pragma once
// The command rows of shell commands and worktree scripts (body and parameters of each command); the
// application's command table is assembled from the rows of every subject.
#include <vector>

#include "ipc/command.hpp"

namespace vorn::commands::shell {

std::vector<ipc::Command> rows();

}  // namespace vorn::commands::shell
