#pragma once
// The brain's services, in the order the set-up starts them: what other
// subjects ask of the brain (registered before the first project comes in),
// the project registry restored from disk, the engine's boot, the periodic
// consolidator; and the two that only stop, at the exit: the brain work in
// progress with the engine, then the maintenance runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/brain/config/bin_resolve.hpp"
#include "commands/brain/sidecar/activity.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/service.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::brain {

using config::BrainBins;

// Registers MissionBrainServices and RegistrationBrainServices.
Service brain_services_service();

// Restores the project registry (`restore` replaces the real restore).
Service project_registry_service(std::function<void(const AppHandle&)> restore = {});

// The engine's boot. Empty members are the real operations.
struct BrainEngineBoot {
  std::function<std::optional<BrainBins>(const AppHandle&)> resolve_bins;
  std::function<std::string(const AppHandle&)> resolve_brain;
  std::function<void(const BrainBins&)> expose_bins_env;
  // Blocks while the script runs; the error text on failure.
  std::function<Result<void>(const BrainBins&, const std::string& brain)> run_init;
  // Starts (or restarts) the engine and waits for readiness; false when none
  // became ready.
  std::function<bool(const std::shared_ptr<BrainState>&, const BrainBins&, const std::string& brain,
                     std::uint16_t preferred_port)>
      start_or_restart;
  // Called on the engine's boot thread before the engine's first Node
  // process: waits until the window's first page has loaded, so that the
  // engine's start does not compete with the page's. Empty (not replaced)
  // when this run has no page to wait for.
  std::function<void()> wait_first_page;
};

// Resolves the bins (none: marks them missing and starts nothing), exposes
// them to every child and starts the boot thread, counted for the exit.
Service brain_engine_service(BrainEngineBoot boot = {});

// The boot thread's body: the deferral (a sleep on `clock`), the wait for
// the first page, "init", the engine. `counted` keeps the thread counted for
// the exit clean-up's wait from its creation on; it is let go during the
// deferral and the page wait (a thread that only sleeps holds up no exit)
// and taken anew after them.
void brain_sidecar_boot_thread(const BrainEngineBoot& boot, const Clock& clock, BrainBins bins, std::string brain,
                               std::shared_ptr<BrainState> state, std::uint64_t deferral_secs,
                               std::shared_ptr<sidecar::BrainWork> counted = nullptr);

// The periodic consolidator, after the boot deferral, on the boot brain.
// Empty members are the real operations.
struct ConsolidatorBoot {
  std::function<std::string(const AppHandle&)> resolve_brain;
  std::function<void(const AppHandle&, const std::string& brain)> spawn;
};
Service consolidator_service(ConsolidatorBoot boot = {});

// Stops only: ends a background indexing run and the engine.
Service brain_sidecar_exit_service();
// Stops only: kills the tracked maintenance runs with their trees.
Service maintenance_exit_service();

}  // namespace vorn::commands::brain
