#pragma once
// The command rows of GitHub calls and sign-in (body and parameters of each command); the
// application's command table is assembled from the rows of every subject.
#include <vector>

#include "ipc/command.hpp"

namespace vorn::commands::github_oauth {

std::vector<ipc::Command> rows();

}  // namespace vorn::commands::github_oauth
