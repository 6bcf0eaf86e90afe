#include "commands/chat/service.hpp"

#include "commands/agent/lifecycle.hpp"
#include "commands/chat/messages_api.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::chat {

Service agent_and_chat_exit_service() {
  Service s;
  s.name = "agent and chat processes";
  s.stop = [](const AppHandle& app) {
    if (auto state = app.try_state<AgentPidState>()) agent::kill_tracked_agent_pids(*state);
    // Messages API chats run no process; they end through their cancel flag.
    cancel_model_chat_streams();
  };
  return s;
}

}  // namespace vorn::commands::chat
