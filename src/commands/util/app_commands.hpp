#pragma once
// Bodies of the commands that answer the application's own facts: the start
// mode, the abandoned drain threads, the local CDP relay's address, the
// latest pressure sample, the missions flag, and the cloud mode of scheduled
// agents, which this application does not offer.
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "ipc/records/system.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::util {

inline constexpr const char* CLOUD_SCHEDULE_UNAVAILABLE_TEXT =
    "Le mode Cloud necesssite la beta Anthropic Routines et un token d'abonnement Pro/Max. Non disponible "
    "actuellement. Utilisez le mode Local.";

// {"state":"clean","consecutive":0} for mode 0 (the stored count is not read),
// "recovered" for mode 1 and "safe_mode" for any other mode, with the stored count.
Result<ipc::records::StartupRecoveryState> get_startup_recovery_state(const StartupCrashStateManaged& state);

// The current value of ABANDONED_DRAIN_THREADS.
Result<std::uint64_t> get_abandoned_drain_thread_count();

// "ws://127.0.0.1:{port}/{secret}" (telani_cdp_proxy/relay.hpp); "ws://127.0.0.1:0"
// when the relay did not start.
Result<std::string> telani_cdp_proxy_base(const TelaniCdpProxyState& state);

// The latest sample, also after a holder of the state's lock failed.
Result<ipc::records::SystemPressureSample> get_system_pressure(SystemPressureState& state);

Result<void> set_missions_active(bool active, MissionsActiveState& state);

// Always rejects with CLOUD_SCHEDULE_UNAVAILABLE_TEXT.
Result<void> agent_schedule_cloud_stub();

}  // namespace vorn::commands::util
