#include "commands/mcp/rows.hpp"

#include <nlohmann/json.hpp>


namespace vorn::commands::mcp {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  return {
      sync("mcp_call_server", NOT_YET, Req<Str>{"id"}, Req<Str>{"message"}, Req<U64>{"timeoutMs"}),
      sync("mcp_send_server_stdin", NOT_YET, Req<Str>{"id"}, Req<Str>{"message"}),
      sync("mcp_spawn_server", NOT_YET, Req<Str>{"id"}, Req<Str>{"command"}, Req<StrList>{"args"},
           Req<StrMap>{"env"}),
      sync("mcp_sse_call", NOT_YET, Req<Str>{"url"}, Req<Str>{"method"}, Req<AnyJson>{"params"},
           Req<StrMap>{"headers"}, Req<U64>{"timeoutMs"}),
      sync("mcp_stop_server", NOT_YET, Req<Str>{"id"}),
  };
}

}  // namespace vorn::commands::mcp
