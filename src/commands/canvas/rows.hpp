#pragma once
// The command rows of the canvas state (body and parameters of each command); the
// application's command table is assembled from the rows of every subject.
#include <vector>

#include "ipc/command.hpp"

namespace vorn::commands::canvas {

std::vector<ipc::Command> rows();

}  // namespace vorn::commands::canvas
