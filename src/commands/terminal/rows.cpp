/*
 * Binds each terminal command name to its function and gives, for each parameter, its type and the
 * key it is taken from; the descriptors must stand in the order of the function's own parameters.
 */
#include "commands/terminal/rows.hpp"

#include <nlohmann/json.hpp>

#include "commands/terminal/sessions.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::terminal {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  // The state comes first.
  return {
      sync("terminal_kill", terminal_kill, St<PtyState>{"state"}, Req<Str>{"id"}),
      sync("terminal_resize", terminal_resize, St<PtyState>{"state"}, Req<Str>{"id"}, Req<U16>{"cols"}, Req<U16>{"rows"}),
      sync("terminal_spawn", terminal_spawn, St<PtyState>{"state"}, AppParam{}, Req<U16>{"cols"}, Req<U16>{"rows"},
           Opt<Str>{"cwd"}),
      sync("terminal_write", terminal_write, St<PtyState>{"state"}, Req<Str>{"id"}, Req<Str>{"data"}),
  };
}

}  // namespace vorn::commands::terminal
