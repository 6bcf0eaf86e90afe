#pragma once
// The command rows of the application's own facts (body and parameters of each command); the
// application's command table is assembled from the rows of every subject.
#include <vector>

#include "ipc/command.hpp"

namespace vorn::commands::util {

std::vector<ipc::Command> rows();

}  // namespace vorn::commands::util
