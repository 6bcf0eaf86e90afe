/*
 * Binds the shell command names to their functions, listing the arguments in the order of each
 * function's parameters, with the project registry last. A change to a function's parameter order
 * has to be repeated here.
 */
#include "commands/shell/rows.hpp"

#include <nlohmann/json.hpp>

#include "commands/shell/run_shell.hpp"
#include "commands/shell/worktree_script.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::shell {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  using PR = St<ProjectRegistry>;
  return {
      arm("is_worktree_script_eligible", is_worktree_script_eligible, Req<Str>{"command"}, Req<Str>{"cwd"}, Req<Str>{"permissionMode"},
          PR{"projectRegistry"}),
      sync("run_shell", run_shell, Req<Str>{"command"}, Req<Str>{"cwd"}, Req<U64>{"timeoutMs"}, PR{"projectRegistry"}),
      sync("run_worktree_script", run_worktree_script, Req<Str>{"command"}, Req<Str>{"cwd"}, Req<U64>{"timeoutMs"},
           Req<Str>{"permissionMode"}, PR{"projectRegistry"}),
  };
}

}  // namespace vorn::commands::shell
