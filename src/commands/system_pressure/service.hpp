#pragma once
// The pressure monitor's service: started at set-up, never deferred.
#include <functional>

#include "ipc/app_handle.hpp"
#include "ipc/service.hpp"

namespace vorn::commands::system_pressure {

// `start` starts the monitor (the real one, with SystemPressureState, when empty).
Service monitor_service(std::function<void(const AppHandle&)> start = {});

}  // namespace vorn::commands::system_pressure
