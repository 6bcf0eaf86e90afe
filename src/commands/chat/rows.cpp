/*
 * Builds the table that ties the chat command names to their functions and describes the arguments
 * of each. Argument descriptors stand in the order of the function's parameters, so changing a
 * signature means changing its row.
 */
#include "commands/chat/rows.hpp"

#include <nlohmann/json.hpp>

#include "commands/chat/cli_chat.hpp"
#include "commands/chat/messages_api.hpp"
#include "ipc/records/chat.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::chat {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  using Pids = St<AgentPidState>;
  // The rows with "agentPids" share the state whose tracked processes the exit service kills.
  // model_chat_stream goes without it, because it runs no process and ends through its cancel
  // flag.
  return {
      sync("agent_cli_available", agent_cli_available, Req<Str>{"tool"}),
      async_in_task("agent_cli_chat_stream", agent_cli_chat_stream, AppParam{},
                    Req<Rec<records::AgentCliChatRequest>>{"req", {"struct AgentCliChatRequest"}}, Pids{"agentPids"}),
      sync("claude_available", claude_available),
      async_in_task("claude_chat_stream", claude_chat_stream, AppParam{},
                    Req<Rec<records::ClaudeCodeChatRequest>>{"req", {"struct ClaudeCodeChatRequest"}},
                    Pids{"agentPids"}),
      sync("claude_chat_stream_cancel", claude_chat_stream_cancel, Req<Str>{"id"}, Pids{"agentPids"}),
      sync("codex_chat_stream_cancel", codex_chat_stream_cancel, Req<Str>{"id"}, Pids{"agentPids"}),
      async_in_task("model_chat_stream", model_chat_stream, AppParam{},
                    Req<Rec<records::ModelChatRequest>>{"req", {"struct ModelChatRequest"}}),
  };
}

}  // namespace vorn::commands::chat
