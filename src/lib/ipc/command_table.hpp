#pragma once
// The application's command table: the rows of every subject, put together.
#include <vector>

#include "ipc/command.hpp"

namespace vorn::ipc {

std::vector<Command> assemble_command_table();

}  // namespace vorn::ipc
