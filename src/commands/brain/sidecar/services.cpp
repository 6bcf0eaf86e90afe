/*
 * Builds two tables of callbacks, one for missions and one for project registration, and hands
 * them to the application's state store, so their users reach the brain code through stored
 * functions. BrainState must be managed before this runs: the registration callbacks take their
 * reference to it once, here, while the mission callback looks it up at each call.
 */
#include "commands/brain/sidecar/services.hpp"

#include <exception>
#include <memory>
#include <thread>

#include "base/log.hpp"
#include "commands/agent/brain_link.hpp"
#include "commands/brain/config/bin_resolve.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "commands/brain/config/project_registry_register.hpp"
#include "commands/brain/queries/config_commands.hpp"
#include "commands/brain/seed/auto_index.hpp"
#include "commands/brain/sidecar/activity.hpp"
#include "commands/brain/sidecar/brain_mcp.hpp"
#include "commands/brain/sidecar/init.hpp"
#include "commands/brain/sidecar/ops_status.hpp"
#include "commands/brain/sidecar/routing.hpp"
#include "commands/brain/sidecar/state.hpp"

namespace vorn::commands::brain::sidecar {

namespace {
constexpr const char* SERVICES_LOG_TARGET = "app_lib::commands::brain::config::project_registry";
}  // namespace

void register_brain_services(const AppHandle& app) {
  auto mission = std::make_shared<agent::MissionBrainServices>();
  mission->active_brain_dir = [](ProjectState& project) { return config::active_brain_dir(project); };
  mission->snapshot_connection = [](const AppHandle& a) -> std::pair<std::uint16_t, std::string> {
    auto state = a.try_state<BrainState>();
    // Without a managed state the caller still gets a connection, made of the default port and an
    // empty token, rather than an error.
    if (!state) return {DEFAULT_BRAIN_PORT, std::string()};
    return snapshot_brain_connection(*state);
  };
  mission->build_mcp_config = [](std::string_view mission_id, const agent::MissionBrainLink& link) {
    return build_brain_mcp_config(mission_id, link.brain_dir, link.port, link.token);
  };
  app.states().manage(std::move(mission));

  auto registration = std::make_shared<config::RegistrationBrainServices>();
  registration->resolve_brain_path = [](const std::string& root) { return config::resolve_brain_path(root); };
  // A run of "init" shows in brain_ops_status like the other brain steps; it
  // has no deadline, recorded as 0.
  registration->init_brain = [](const std::string& brain) {
    // When no engine binaries are resolved, the step ends quietly and the status record stays
    // untouched.
    auto bins = config::resolve_brain_bins();
    if (!bins) return;
    // Set by the callback that receives the child's pid. If that callback is not called, no idle
    // record is written, so a record held for another step is not overwritten.
    bool ran = false;
    (void)run_brain_init(*bins, brain, Clock::real(), [&](std::uint32_t pid) {
      ran = true;
      record_brain_op_running(brain, "init", pid, 0);
    });
    if (ran) record_brain_op_idle(brain);
  };
  registration->run_in_background = [](std::function<void()> steps) {
    try {
      start_brain_thread("brain-register", [steps = std::move(steps)] {
        // Exceptions from the steps have to be caught inside the thread's function; the outer
        // handler covers only a failure to start the thread.
        try {
          steps();
        } catch (...) {
          VLOG_WARN(SERVICES_LOG_TARGET, "project_register: the brain steps failed");
        }
      });
    } catch (const std::exception& e) {
      VLOG_WARN(SERVICES_LOG_TARGET, "project_register: could not start the brain steps: {}", e.what());
    }
  };
  registration->follow_active_brain = [](const AppHandle& a) { queries::follow_active_brain(a); };
  // Held weakly, so these callbacks do not keep BrainState alive; each use locks it again and must
  // cope with an empty result. If the state is not managed yet at this point, the pointer stays
  // empty for good.
  std::weak_ptr<BrainState> brain_state = app.try_state<BrainState>();
  registration->open_on_sidecar = [brain_state](const std::string& brain) -> Result<std::string> {
    auto state = brain_state.lock();
    if (!state) return err("brain_open_on_sidecar: the brain engine state is not managed");
    // Port and token are read at each call because a restart can move the engine to another port.
    auto [port, token] = snapshot_brain_connection(*state);
    return brain_open_on_sidecar(port, token, brain);
  };
  // Unlike open_on_sidecar, this reports no error when BrainState is gone: the empty pointer is
  // passed on as it is.
  registration->start_auto_index = [brain_state](const AppHandle& a, const std::string& root) {
    seed::maybe_auto_index_project(a, config::describe_brain(root), root, brain_state.lock());
  };
  app.states().manage(std::move(registration));
}

}  // namespace vorn::commands::brain::sidecar
