#pragma once
// The project commands as the command table calls them: arguments in, the
// JSON answer or the error text out.
#include <memory>
#include <string>

#include "ipc/app_handle.hpp"
#include "ipc/command.hpp"
#include "ipc/project_registry.hpp"

namespace vorn::commands::brain::config {

ipc::Answer project_list_command(std::shared_ptr<ProjectRegistry> registry);
ipc::Answer project_register_command(std::string path, AppHandle app);
ipc::Answer project_create_command(std::string path, AppHandle app);
ipc::Answer project_set_active_command(std::string id, AppHandle app);
ipc::Answer set_project_command(std::string path, AppHandle app);
ipc::Answer project_close_command(std::string id, AppHandle app, std::shared_ptr<ProjectRegistry> registry);

}  // namespace vorn::commands::brain::config
