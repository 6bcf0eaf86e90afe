#include "commands/shell/rows.hpp"

#include <nlohmann/json.hpp>

#include "ipc/states.hpp"

namespace vorn::commands::shell {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  using PR = St<ProjectRegistry>;
  return {
      arm("is_worktree_script_eligible", NOT_YET, Req<Str>{"command"}, Req<Str>{"cwd"}, Req<Str>{"permissionMode"},
          PR{"projectRegistry"}),
      sync("run_shell", NOT_YET, Req<Str>{"command"}, Req<Str>{"cwd"}, Req<U64>{"timeoutMs"}, PR{"projectRegistry"}),
      sync("run_worktree_script", NOT_YET, Req<Str>{"command"}, Req<Str>{"cwd"}, Req<U64>{"timeoutMs"},
           Req<Str>{"permissionMode"}, PR{"projectRegistry"}),
  };
}

}  // namespace vorn::commands::shell
