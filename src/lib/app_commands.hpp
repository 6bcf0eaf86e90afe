#pragma once
// Bodies of the commands that answer the application's own facts: the local
// CDP relay's address, the latest pressure sample, the missions flag, and
// the cloud mode of scheduled agents, which this application does not offer.
#include <memory>

#include "lib/ipc/command.hpp"
#include "lib/states.hpp"

namespace vorn {

inline constexpr const char* CLOUD_SCHEDULE_UNAVAILABLE_TEXT =
    "Le mode Cloud necesssite la beta Anthropic Routines et un token d'abonnement Pro/Max. Non disponible "
    "actuellement. Utilisez le mode Local.";

// "ws://127.0.0.1:{port}" (port 0 when the relay did not start).
ipc::Answer telani_cdp_proxy_base(std::shared_ptr<TelaniCdpProxyState> state);
// The latest sample, also after a holder of the state's lock failed.
ipc::Answer get_system_pressure(std::shared_ptr<SystemPressureState> state);
ipc::Answer set_missions_active(bool active, std::shared_ptr<MissionsActiveState> state);
// Always rejects with CLOUD_SCHEDULE_UNAVAILABLE_TEXT.
ipc::Answer agent_schedule_cloud_stub();

}  // namespace vorn
