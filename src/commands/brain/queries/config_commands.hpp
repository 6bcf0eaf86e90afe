#pragma once
// Choosing where the active brain lives, and restarting the engine on it:
// set_brain_config saves "brain-config.json" and restarts the engine on the
// brain it now resolves to; brain_retry_sidecar restarts it after a failed
// start, past the initialisation cool-down; restart_brain_sidecar is the
// restart both share (and the wipe uses); follow_active_brain re-opens the
// engine when the active project's brain changes.
#include <optional>
#include <string>

#include "base/result.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/command.hpp"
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

// The stored choice read back, {"mode": ..., "path": ... or null}: what
// "brain-config.json" in the configuration folder holds, or the project mode
// with no path when it holds nothing usable (absent, unreadable, invalid).
Result<ipc::JsonText> get_brain_config(const AppHandle& app);

// When the active brain (project switch, configuration) is no longer the one
// the engine was started on, restarts the engine on it, on a brain thread of
// its own; returns at once. Nothing happens before the first engine start
// (the boot start serves the active brain) or when the engine is missing.
// Restarts are made one at a time, each on the brain active when it begins.
void follow_active_brain(const AppHandle& app);

}  // namespace vorn::commands::brain::queries
