#pragma once
// The command rows of the runner daemon's client (body and parameters of each command); the
// application's command table is assembled from the rows of every subject.
#include <vector>

#include "ipc/command.hpp"

namespace vorn::runner::commands {

std::vector<ipc::Command> rows();

}  // namespace vorn::runner::commands
