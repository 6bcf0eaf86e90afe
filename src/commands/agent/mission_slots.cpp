/*
 * Missions and scheduled runs reach their one shared limiter through this lookup.
 */
#include "commands/agent/mission_slots.hpp"

namespace vorn::commands::agent {

std::shared_ptr<AgentMissionSlots> agent_mission_slots(const AppHandle& app) {
  return app.obtain_state<AgentMissionSlots>();
}

}  // namespace vorn::commands::agent
