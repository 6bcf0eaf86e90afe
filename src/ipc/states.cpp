/*
 * Builds the initial state objects of a run and hands them to the registry, with two helpers that
 * name a pressure level and turn a child process into a registry entry. States that need a start
 * value are filled in first and registered afterwards, so a lookup cannot meet them half set.
 */
#include "ipc/states.hpp"

#include "base/uuid.hpp"
#include "platform/process/process.hpp"

namespace vorn {

std::string_view pressure_level_name(PressureLevel level) {
  switch (level) {
    case PressureLevel::Normal: return "Normal";
    case PressureLevel::Elevated: return "Elevated";
    case PressureLevel::High: return "High";
  }
  // Reached only by a value outside the three enumerators, which then reads as no pressure.
  return "Normal";
}

TrackedProcess tracked_process(const platform::Child& child) {
  return TrackedProcess{static_cast<ProcessId>(child.pid()),
                        std::make_shared<const platform::PinnedProcess>(child.pin())};
}

void register_managed_states(StateRegistry& registry, const ManagedStateInputs& inputs) {
  registry.manage(std::make_shared<PtyState>());

  auto brain = std::make_shared<BrainState>();
  {
    // The token goes in while this function holds the sole pointer; the inner block drops the lock
    // before that pointer is moved away.
    auto l = brain->inner.lock();
    (*l)->token = uuid_v4();
  }
  registry.manage(std::move(brain));

  registry.manage(std::make_shared<ProjectState>());
  registry.manage(std::make_shared<ProjectRegistry>());
  registry.manage(std::make_shared<AgentPidState>());
  registry.manage(std::make_shared<MaintenancePidState>());
  registry.manage(std::make_shared<MissionsActiveState>());
  registry.manage(std::make_shared<SystemPressureState>());
  registry.manage(std::make_shared<SchedulerState>());
  registry.manage(std::make_shared<LspState>());
  registry.manage(std::make_shared<TeamsSidecarState>());
  registry.manage(std::make_shared<StartupCrashStateManaged>(inputs.start_mode));

  auto updater = std::make_shared<UpdaterRuntimeState>();
  {
    // Stays empty when the boot action applied no update.
    auto l = updater->boot_update_applied.lock();
    **l = inputs.applied_from_version;
  }
  registry.manage(std::move(updater));

  registry.manage(std::make_shared<TelaniCdpProxyState>(TelaniCdpProxyState{inputs.relay_port}));
}

}  // namespace vorn
