#pragma once
// The worktree sweep's service: its daily loop, started at set-up after the
// boot deferral.
#include <functional>

#include "ipc/app_handle.hpp"
#include "ipc/service.hpp"

namespace vorn::commands::worktree_sweep {

// `spawn` starts the loop (the real one, with the journal, when empty).
Service sweep_service(std::function<void(const AppHandle&)> spawn = {});

}  // namespace vorn::commands::worktree_sweep
