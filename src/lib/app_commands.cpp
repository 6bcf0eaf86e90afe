/*
 * Answers small commands directly from the managed state each one is given, without touching other
 * services. The state pointers are dereferenced unchecked, so callers must pass non-null ones.
 * Internal pressure levels are mapped to the enum of the answer records by record_level.
 */
#include "lib/app_commands.hpp"

#include <fmt/core.h>

#include "lib/ipc/records/system.hpp"

namespace vorn {

namespace {

ipc::records::PressureLevel record_level(PressureLevel level) {
  switch (level) {
    case PressureLevel::Normal: return ipc::records::PressureLevel::Normal;
    case PressureLevel::Elevated: return ipc::records::PressureLevel::Elevated;
    case PressureLevel::High: return ipc::records::PressureLevel::High;
  }
  return ipc::records::PressureLevel::Normal;
}

}  // namespace

ipc::Answer telani_cdp_proxy_base(std::shared_ptr<TelaniCdpProxyState> state) {
  // A port of 0 is still formatted into the address, not turned into an error.
  return ipc::answer_string(fmt::format("ws://127.0.0.1:{}", state->port));
}

ipc::Answer get_system_pressure(std::shared_ptr<SystemPressureState> state) {
  SystemPressureSample sample;
  {
    // Copying the whole sample under one lock keeps its level and figures from the same
    // measurement; the answer is built after the lock is released.
    auto l = state->inner.lock_ignoring_poison();
    sample = l->sample;
  }
  ipc::records::SystemPressureSample out;
  out.level = record_level(sample.level);
  out.available_ram_mb = sample.available_ram_mb;
  out.total_ram_mb = sample.total_ram_mb;
  out.cpu_pct = sample.cpu_pct;
  out.ram_level = record_level(sample.ram_level);
  return ipc::answer_record(out);
}

ipc::Answer set_missions_active(bool active, std::shared_ptr<MissionsActiveState> state) {
  state->active.store(active, std::memory_order_seq_cst);
  return ipc::answer_null();
}

ipc::Answer agent_schedule_cloud_stub() { return err(CLOUD_SCHEDULE_UNAVAILABLE_TEXT); }

}  // namespace vorn
