#pragma once
// What other subjects ask of the brain service, registered as managed state:
// the mission's brain (folder, engine connection, MCP file) and the brain
// steps of project registration.
#include "ipc/app_handle.hpp"

namespace vorn::commands::brain::sidecar {

// Registers MissionBrainServices and RegistrationBrainServices with the real
// operations. Call once, before commands run (the set-up hook does).
void register_brain_services(const AppHandle& app);

}  // namespace vorn::commands::brain::sidecar
