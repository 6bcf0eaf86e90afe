#pragma once
// The command rows of the updater (body and parameters of each command); the
// application's command table is assembled from the rows of every subject.
#include <vector>

#include "ipc/command.hpp"

namespace vorn::updater_service {

std::vector<ipc::Command> rows();

}  // namespace vorn::updater_service
