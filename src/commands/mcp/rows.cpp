/*
 * Lists the MCP commands, each with its handler and the descriptors of its arguments in the
 * handler's parameter order. Every argument is required, and no row asks for a managed state: the
 * spawned servers are kept in a process-wide registry.
 */
#include "commands/mcp/rows.hpp"

#include <nlohmann/json.hpp>

#include "commands/mcp/servers.hpp"
#include "commands/mcp/sse_call.hpp"


namespace vorn::commands::mcp {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  return {
      sync("mcp_call_server", mcp_call_server, Req<Str>{"id"}, Req<Str>{"message"}, Req<U64>{"timeoutMs"}),
      sync("mcp_send_server_stdin", mcp_send_server_stdin, Req<Str>{"id"}, Req<Str>{"message"}),
      sync("mcp_spawn_server", mcp_spawn_server, Req<Str>{"id"}, Req<Str>{"command"}, Req<StrList>{"args"},
           Req<StrMap>{"env"}),
      sync("mcp_sse_call", mcp_sse_call, Req<Str>{"url"}, Req<Str>{"method"}, Req<AnyJson>{"params"},
           Req<StrMap>{"headers"}, Req<U64>{"timeoutMs"}),
      sync("mcp_stop_server", mcp_stop_server, Req<Str>{"id"}),
  };
}

}  // namespace vorn::commands::mcp
