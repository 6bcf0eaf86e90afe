#include "commands/brain/config/project_registry_commands.hpp"

#include "commands/brain/config/project_registry.hpp"
#include "commands/brain/config/project_registry_register.hpp"
#include "lib/ipc/record.hpp"

namespace vorn::commands::brain::config {

namespace {

template <class T>
ipc::Answer record_answer(const Result<T>& r) {
  if (!r) return err(r.error());
  return ipc::JsonText{ipc::to_json_text(*r)};
}

ipc::Answer null_answer(const Result<void>& r) {
  if (!r) return err(r.error());
  return ipc::answer_null();
}

}  // namespace

ipc::Answer project_list_command(std::shared_ptr<ProjectRegistry> registry) {
  return record_answer(project_list(*registry));
}

ipc::Answer project_register_command(std::string path, AppHandle app) {
  return record_answer(project_register(app, path));
}

ipc::Answer project_create_command(std::string path, AppHandle app) {
  return record_answer(project_create(app, path));
}

ipc::Answer project_set_active_command(std::string id, AppHandle app) {
  return null_answer(project_set_active(app, id));
}

ipc::Answer set_project_command(std::string path, AppHandle app) { return null_answer(set_project(app, path)); }

ipc::Answer project_close_command(std::string id, AppHandle app, std::shared_ptr<ProjectRegistry> registry) {
  return null_answer(project_close(app, *registry, id));
}

}  // namespace vorn::commands::brain::config
