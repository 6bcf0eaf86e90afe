/*
 * Adapts the project operations to the command table: each function calls one operation and turns
 * its Result into an answer, a record where the operation yields data and null where it yields
 * success alone.
 */
#include "commands/brain/config/project_registry_commands.hpp"

#include "commands/brain/config/project_registry.hpp"
#include "commands/brain/config/project_registry_register.hpp"
#include "ipc/record.hpp"

namespace vorn::commands::brain::config {

ipc::Answer project_list_command(std::shared_ptr<ProjectRegistry> registry) {
  return ipc::record_or_error(project_list(*registry));
}

ipc::Answer project_register_command(std::string path, AppHandle app) {
  return ipc::record_or_error(project_register(app, path));
}

ipc::Answer project_create_command(std::string path, AppHandle app) {
  return ipc::record_or_error(project_create(app, path));
}

ipc::Answer project_set_active_command(std::string id, AppHandle app) {
  return ipc::null_or_error(project_set_active(app, id));
}

ipc::Answer set_project_command(std::string path, AppHandle app) { return ipc::null_or_error(set_project(app, path)); }

// The registry is passed in beside the application because project_close takes it as an argument,
// while project_set_active looks it up itself.
ipc::Answer project_close_command(std::string id, AppHandle app, std::shared_ptr<ProjectRegistry> registry) {
  return ipc::null_or_error(project_close(app, *registry, id));
}

}  // namespace vorn::commands::brain::config
