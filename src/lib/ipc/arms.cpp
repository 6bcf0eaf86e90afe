/*
 * Answers two commands from values already held in memory: the start mode as JSON text and a live
 * counter as a number.
 */
#include "lib/ipc/arms.hpp"

#include <nlohmann/json.hpp>

#include "lib/ipc/record.hpp"
#include "lib/ipc/records/system.hpp"
#include "platform/process/drain_counter.hpp"

namespace vorn::ipc {

Answer get_startup_recovery_state(std::shared_ptr<StartupCrashStateManaged> state) {
  records::StartupRecoveryState out;
  switch (state->mode) {
    case START_MODE_CLEAN:
      // The stored count can be above 0 here, since an unclean start ten minutes ago still lies
      // within the 900-second window.
      out = {"clean", 0};
      break;
    case START_MODE_RECOVERED:
      out = {"recovered", state->consecutive};
      break;
    default:
      out = {"safe_mode", state->consecutive};
      break;
  }
  return JsonText{to_json_text(out)};
}

Answer get_abandoned_drain_thread_count() {
  return answer_u64(platform::ABANDONED_DRAIN_THREADS.load());
}

}  // namespace vorn::ipc
