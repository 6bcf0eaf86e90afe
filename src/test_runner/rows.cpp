/*
 * Registers `run_tests` as a synchronous command: `repoPath` comes from the request, the registry
 * from the application's states, and the default time limit applies.
 */
#include "test_runner/rows.hpp"

#include <nlohmann/json.hpp>

#include "ipc/states.hpp"
#include "test_runner/runner.hpp"

namespace vorn::test_runner {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  return {
      sync("run_tests",
           [](const std::string& repo_path, ProjectRegistry& registry) { return run_tests(repo_path, registry); },
           Req<Str>{"repoPath"}, St<ProjectRegistry>{"projectRegistry"}),
  };
}

}  // namespace vorn::test_runner
