#pragma once
// The command rows of the terminals (body and parameters of each command); the
// application's command table is assembled from the rows of every subject.
#include <vector>

#include "ipc/command.hpp"

namespace vorn::commands::terminal {

std::vector<ipc::Command> rows();

}  // namespace vorn::commands::terminal
