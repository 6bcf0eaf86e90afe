#include "commands/brain/sidecar/services.hpp"

#include <memory>

#include "commands/agent/brain_link.hpp"
#include "commands/brain/config/bin_resolve.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "commands/brain/config/project_registry_register.hpp"
#include "commands/brain/seed/auto_index.hpp"
#include "commands/brain/sidecar/brain_mcp.hpp"
#include "commands/brain/sidecar/init.hpp"
#include "commands/brain/sidecar/routing.hpp"
#include "commands/brain/sidecar/state.hpp"

namespace vorn::commands::brain::sidecar {

void register_brain_services(const AppHandle& app) {
  auto mission = std::make_shared<agent::MissionBrainServices>();
  mission->active_brain_dir = [](ProjectState& project) { return config::active_brain_dir(project); };
  mission->snapshot_connection = [](const AppHandle& a) -> std::pair<std::uint16_t, std::string> {
    auto state = a.try_state<BrainState>();
    if (!state) return {DEFAULT_BRAIN_PORT, std::string()};
    return snapshot_brain_connection(*state);
  };
  mission->build_mcp_config = [](std::string_view mission_id, const agent::MissionBrainLink& link) {
    return build_brain_mcp_config(mission_id, link.brain_dir, link.port, link.token);
  };
  app.states().manage(std::move(mission));

  auto registration = std::make_shared<config::RegistrationBrainServices>();
  registration->resolve_brain_path = [](const std::string& root) { return config::resolve_brain_path(root); };
  registration->init_brain = [](const std::string& brain) {
    if (auto bins = config::resolve_brain_bins()) (void)run_brain_init(*bins, brain);
  };
  std::weak_ptr<BrainState> brain_state = app.try_state<BrainState>();
  registration->open_on_sidecar = [brain_state](const std::string& brain) -> Result<std::string> {
    auto state = brain_state.lock();
    if (!state) return err("brain_open_on_sidecar: the brain engine state is not managed");
    auto [port, token] = snapshot_brain_connection(*state);
    return brain_open_on_sidecar(port, token, brain);
  };
  registration->start_auto_index = [brain_state](const AppHandle& a, const std::string& root) {
    seed::maybe_auto_index_project(a, config::describe_brain(root), root, brain_state.lock());
  };
  app.states().manage(std::move(registration));
}

}  // namespace vorn::commands::brain::sidecar
