#include "lib/ipc/arms.hpp"

#include <nlohmann/json.hpp>

#include "platform/process/drain_counter.hpp"

namespace vorn::ipc {

Answer get_startup_recovery_state(std::shared_ptr<StartupCrashStateManaged> state) {
  nlohmann::ordered_json out;
  switch (state->mode) {
    case START_MODE_CLEAN:
      out["state"] = "clean";
      out["consecutive"] = 0;
      break;
    case START_MODE_RECOVERED:
      out["state"] = "recovered";
      out["consecutive"] = state->consecutive;
      break;
    default:
      out["state"] = "safe_mode";
      out["consecutive"] = state->consecutive;
      break;
  }
  return JsonText{out.dump()};
}

Answer get_abandoned_drain_thread_count() {
  return answer_u64(platform::ABANDONED_DRAIN_THREADS.load());
}

}  // namespace vorn::ipc
