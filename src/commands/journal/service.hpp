#pragma once
// The journal's services: the journal itself, opened at set-up, and its
// daily retention pass.
#include <functional>

#include "ipc/app_handle.hpp"
#include "ipc/service.hpp"

namespace vorn::commands::journal {

// Opens the journal (never fails) and registers JournalState.
Service journal_service();

// Starts the daily retention task with the journal, after the boot deferral.
// `spawn` starts the task (the real one when empty).
Service retention_service(std::function<void(const AppHandle&)> spawn = {});

}  // namespace vorn::commands::journal
