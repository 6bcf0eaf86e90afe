/*
 * Registers the StartedServices holder before any service starts, then starts them in order and
 * reports the deferral left in the shared context.
 */
#include "lib/setup_hook.hpp"

#include <memory>

namespace vorn {

Result<SetupOutcome> setup_app(const AppHandle& app, ServiceList services, ServiceRuntime runtime) {
  auto started = std::make_shared<StartedServices>();
  app.states().manage(started);
  ServiceContext context{app, 0, std::move(runtime)};
  if (auto r = started->start(std::move(services), context); !r) return err(r.error());
  return SetupOutcome{context.deferral_secs};
}

}  // namespace vorn
