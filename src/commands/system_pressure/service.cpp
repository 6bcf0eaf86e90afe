/*
 * Wraps the start of the pressure monitor in a named Service, with the starting function
 * replaceable by the caller.
 */
#include "commands/system_pressure/service.hpp"

#include "base/log.hpp"
#include "commands/system_pressure/monitor.hpp"

namespace vorn::commands::system_pressure {

namespace {
constexpr const char* TARGET = "app_lib";
}  // namespace

Service monitor_service(std::function<void(const AppHandle&)> start) {
  if (!start) {
    // The state is looked up when the service starts, not when it is built.
    start = [](const AppHandle& app) { start_system_pressure_monitor(app, app.try_state<SystemPressureState>()); };
  }
  Service s;
  s.name = "system pressure monitor";
  // Owns `start`, since the service outlives this call.
  s.start = [start = std::move(start)](ServiceContext& c) -> Result<void> {
    start(c.app);
    VLOG_INFO(TARGET, "System pressure monitor started (5s sampling, 2-sample debounce)");
    return {};
  };
  return s;
}

}  // namespace vorn::commands::system_pressure
