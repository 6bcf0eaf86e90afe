#pragma once
// The agent scheduler's service: the schedule is loaded at set-up, the tick
// starts after the boot deferral.
#include <functional>
#include <vector>

#include "ipc/app_handle.hpp"
#include "ipc/service.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::agent {

struct SchedulerBoot {
  // Reads the agent files' schedules (the real reader when empty).
  std::function<std::vector<ScheduledAgent>(const AppHandle&)> load;
  // Starts the periodic tick (the real one when empty).
  std::function<void(const AppHandle&)> tick;
};

Service scheduler_service(SchedulerBoot boot = {});

}  // namespace vorn::commands::agent
