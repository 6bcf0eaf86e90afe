#include "test_runner/rows.hpp"

#include <nlohmann/json.hpp>

#include "ipc/states.hpp"

namespace vorn::test_runner {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  return {
      sync("run_tests", NOT_YET, Req<Str>{"repoPath"}, St<ProjectRegistry>{"projectRegistry"}),
  };
}

}  // namespace vorn::test_runner
