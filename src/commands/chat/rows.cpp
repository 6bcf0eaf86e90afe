#include "commands/chat/rows.hpp"

#include <nlohmann/json.hpp>

#include "ipc/records/chat.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::chat {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  using Pids = St<AgentPidState>;
  return {
      sync("agent_cli_available", NOT_YET, Req<Str>{"tool"}),
      async_in_task("agent_cli_chat_stream", NOT_YET, AppParam{},
                    Req<Rec<records::AgentCliChatRequest>>{"req", {"struct AgentCliChatRequest"}}, Pids{"agentPids"}),
      sync("claude_available", NOT_YET),
      async_in_task("claude_chat_stream", NOT_YET, AppParam{},
                    Req<Rec<records::ClaudeCodeChatRequest>>{"req", {"struct ClaudeCodeChatRequest"}},
                    Pids{"agentPids"}),
      sync("claude_chat_stream_cancel", NOT_YET, Req<Str>{"id"}, Pids{"agentPids"}),
      sync("codex_chat_stream_cancel", NOT_YET, Req<Str>{"id"}, Pids{"agentPids"}),
      async_in_task("model_chat_stream", NOT_YET, AppParam{},
                    Req<Rec<records::ModelChatRequest>>{"req", {"struct ModelChatRequest"}}),
  };
}

}  // namespace vorn::commands::chat
