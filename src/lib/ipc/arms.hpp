#pragma once
// Bodies of the commands that the dispatcher answers itself and that hold no
// subsystem of their own: the start mode and the abandoned drain threads.
#include <memory>

#include "lib/ipc/command.hpp"
#include "lib/states.hpp"

namespace vorn::ipc {

// {"state":"clean","consecutive":0} for mode 0 (the stored count is not read),
// "recovered" for mode 1 and "safe_mode" for any other mode, with the stored count.
Answer get_startup_recovery_state(std::shared_ptr<StartupCrashStateManaged> state);

// The current value of ABANDONED_DRAIN_THREADS.
Answer get_abandoned_drain_thread_count();

}  // namespace vorn::ipc
