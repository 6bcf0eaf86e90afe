#include "runner/commands/rows.hpp"

#include <nlohmann/json.hpp>

#include "ipc/states.hpp"

namespace vorn::runner::commands {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  return {
      sync("runner_ensure_started", NOT_YET, AppParam{}),
      sync("runner_status", NOT_YET, AppParam{}),
  };
}

}  // namespace vorn::runner::commands
