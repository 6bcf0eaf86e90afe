#pragma once
// Choosing where the active brain lives, and restarting the engine on it:
// set_brain_config saves "brain-config.json" and restarts the engine on the
// brain it now resolves to; brain_retry_sidecar restarts it after a failed
// start, past the initialisation cool-down; restart_brain_sidecar is the
// restart both share (and the wipe uses).
#include <optional>
#include <string>

#include "base/result.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/records/brain.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::brain::queries {

inline constexpr const char* CONFIG_APPLY_LOG_TARGET = "app_lib::commands::brain::config::brain_config_apply";

// Forgets every cached brain id, initialises `brain` (its outcome goes to
// `init_failed_reason`) and restarts the engine on it on the current port;
// false without starting anything when the engine cannot be located.
Result<bool> restart_brain_sidecar(BrainState& state, ProjectRegistry& registry, const std::string& brain);

Result<ipc::records::BrainInfo> set_brain_config(const AppHandle& app, const std::string& mode,
                                                 const std::optional<std::string>& path);

Result<bool> brain_retry_sidecar(const AppHandle& app);

}  // namespace vorn::commands::brain::queries
