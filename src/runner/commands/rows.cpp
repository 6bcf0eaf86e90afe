/*
 * Exposes the runner client's two calls as command rows; each invocation builds a new client
 * context from the application handle, and the resulting JSON goes back as text.
 */
#include "runner/commands/rows.hpp"

#include <nlohmann/json.hpp>

#include "ipc/states.hpp"
#include "runner/commands/runner_client.hpp"

namespace vorn::runner::commands {

namespace {

Result<ipc::JsonText> as_answer(Result<nlohmann::json> result) {
  // An error passes through unchanged; only a success is serialised.
  if (!result) return err(result.error());
  return ipc::JsonText{result->dump()};
}

}  // namespace

std::vector<ipc::Command> rows() {
  using namespace ipc;
  return {
      sync("runner_ensure_started",
           [](const AppHandle& app) { return as_answer(runner_ensure_started(runner_client_context(app))); },
           AppParam{}),
      sync("runner_status", [](const AppHandle& app) { return as_answer(runner_status(runner_client_context(app))); },
           AppParam{}),
  };
}

}  // namespace vorn::runner::commands
