#pragma once
// The set-up hook: runs once after the window "main" exists and before any
// call is handled, and starts the services it is given in their order (this
// build's are `boot_service_list`, lib/boot_services.hpp: the updater,
// deep-link and logging steps, the only ones whose failure ends the start,
// the migration report and the start mode in the log, the boot deferral (90 s
// in safe mode or with less than 7 % of physical memory available), the view
// recovery and the startup watchdog, the two folder variables for every child
// process, the project registry, the journal, then the background services
// in their fixed order). The started services are kept as managed state
// (StartedServices) for the exit clean-up, which stops them in reverse.
#include <cstdint>

#include "base/result.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/service.hpp"

namespace vorn {

// What the hook decided; for the caller's tests and diagnostics.
struct SetupOutcome {
  std::uint64_t deferral_secs = 0;
};

// Registers StartedServices and starts `services` in order. Fails with the
// error of the first start that fails, once the services started before it
// have been stopped.
Result<SetupOutcome> setup_app(const AppHandle& app, ServiceList services,
                               ServiceRuntime runtime = ServiceRuntime::real());

}  // namespace vorn
