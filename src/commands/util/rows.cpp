/*
 * Pairs command names with the functions that answer them; the descriptors after a function follow
 * the order of its parameters, as in set_missions_active with "active" before the state, so a
 * changed signature needs its row changed too.
 */
#include "commands/util/rows.hpp"

#include "commands/util/app_commands.hpp"

namespace vorn::commands::util {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  return {
      sync("agent_schedule_cloud_stub", agent_schedule_cloud_stub),
      arm("get_abandoned_drain_thread_count", get_abandoned_drain_thread_count),
      arm("get_startup_recovery_state", get_startup_recovery_state, St<StartupCrashStateManaged>{"state"}),
      sync("get_system_pressure", get_system_pressure, St<SystemPressureState>{"state"}),
      sync("set_missions_active", set_missions_active, Req<Bool>{"active"}, St<MissionsActiveState>{"state"}),
      sync("telani_cdp_proxy_base", telani_cdp_proxy_base, St<TelaniCdpProxyState>{"state"}),
  };
}

}  // namespace vorn::commands::util
