#pragma once
// How many agent runs go on at once, one limiter per application (a managed
// state the agent commands register on first use): missions and scheduled
// runs share its 12 slots, taken without waiting. A run keeps this object
// with its slot, so the limiter outlives every slot it gave.
#include <cstdint>
#include <memory>

#include "base/limits/slot_limiter.hpp"
#include "ipc/app_handle.hpp"

namespace vorn::commands::agent {

inline constexpr std::uint32_t MAX_CONCURRENT_MISSIONS = 12;

struct AgentMissionSlots {
  limits::SlotLimiter limiter{MAX_CONCURRENT_MISSIONS};
};

// The application's mission slots, registered on first use.
std::shared_ptr<AgentMissionSlots> agent_mission_slots(const AppHandle& app);

}  // namespace vorn::commands::agent
