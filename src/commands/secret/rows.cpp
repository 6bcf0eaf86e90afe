/*
 * Binds the secret command names to their functions and named arguments. Reading and writing use
 * the _command variants, which wipe the secret's bytes from memory afterwards.
 */
#include "commands/secret/rows.hpp"

#include <nlohmann/json.hpp>

#include "commands/secret/secret_commands.hpp"

namespace vorn::commands::secret {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  return {
      sync("secret_get", secret_get_command, Req<Str>{"key"}),
      sync("secret_set", secret_set_command, Req<Str>{"key"}, Req<Str>{"value"}),
      sync("secret_delete", secret_delete, Req<Str>{"key"}),
      sync("secret_presence", secret_presence, Req<Str>{"key"}),
  };
}

}  // namespace vorn::commands::secret
