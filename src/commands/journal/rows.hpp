#pragma once
// The command rows of the event journal (body and parameters of each command); the
// application's command table is assembled from the rows of every subject.
#include <vector>

#include "ipc/command.hpp"

namespace vorn::commands::journal {

std::vector<ipc::Command> rows();

}  // namespace vorn::commands::journal
