#pragma once
// The processes of agent and chat runs: started on demand by their commands,
// ended at the exit (tracked agent and CLI chat processes killed, Messages API
// chats cancelled through their flag).
#include "ipc/service.hpp"

namespace vorn::commands::chat {

Service agent_and_chat_exit_service();

}  // namespace vorn::commands::chat
