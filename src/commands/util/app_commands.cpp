/*
 * Answers small questions about the running application from state that other parts keep: plain
 * fields for the start mode and the relay port, atomics for the drain count and the missions flag,
 * a lock for the pressure sample. What a caller gets is a snapshot, which may be out of date by
 * the time it is shown.
 */
#include "commands/util/app_commands.hpp"

#include <fmt/core.h>

#include "platform/process/drain_counter.hpp"
#include "telani_cdp_proxy/relay.hpp"

namespace vorn::commands::util {

Result<ipc::records::StartupRecoveryState> get_startup_recovery_state(const StartupCrashStateManaged& state) {
  switch (state.mode) {
    case START_MODE_CLEAN:
      return ipc::records::StartupRecoveryState{"clean", 0};
    case START_MODE_RECOVERED:
      return ipc::records::StartupRecoveryState{"recovered", state.consecutive};
    default:
      return ipc::records::StartupRecoveryState{"safe_mode", state.consecutive};
  }
}

Result<std::uint64_t> get_abandoned_drain_thread_count() { return platform::ABANDONED_DRAIN_THREADS.load(); }

Result<std::string> telani_cdp_proxy_base(const TelaniCdpProxyState& state) {
  return telani_cdp_proxy::relay_base(state.port);
}

Result<ipc::records::SystemPressureSample> get_system_pressure(SystemPressureState& state) {
  // The sample is copied out inside the inner block, so the lock is already released when the
  // record is built from the copy.
  SystemPressureSample sample;
  {
    auto l = state.inner.lock_ignoring_poison();
    sample = l->sample;
  }
  return ipc::records::pressure_sample_record(sample);
}

Result<void> set_missions_active(bool active, MissionsActiveState& state) {
  state.active.store(active, std::memory_order_seq_cst);
  return {};
}

Result<void> agent_schedule_cloud_stub() { return err(CLOUD_SCHEDULE_UNAVAILABLE_TEXT); }

}  // namespace vorn::commands::util
