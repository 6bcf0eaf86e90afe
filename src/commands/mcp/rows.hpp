#pragma once
// The command rows of the MCP servers (body and parameters of each command); the
// application's command table is assembled from the rows of every subject.
#include <vector>

#include "ipc/command.hpp"

namespace vorn::commands::mcp {

std::vector<ipc::Command> rows();

}  // namespace vorn::commands::mcp
