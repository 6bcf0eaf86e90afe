/*
 * Adapts the file functions to the command table: a command passes its arguments to one function
 * of file_commands and turns the result into an answer holding a string, a record or null, or the
 * error text. Checks on paths and sizes happen in the called functions, not here. The registry and
 * the project state are dereferenced without a test, so the caller must pass non-null pointers.
 */
#include "commands/fs/commands.hpp"

#include "commands/fs/file_commands.hpp"
#include "lib/ipc/record.hpp"

namespace vorn::commands::fs {

ipc::Answer read_file_command(std::string path, std::optional<std::uint64_t> max_bytes, Registry registry) {
  // An absent max_bytes is passed on as absent, which differs from a large number: without a limit
  // an oversized file is refused, with one it is cut.
  return ipc::string_or_error(read_file(path, max_bytes, *registry));
}

ipc::Answer read_text_file_command(std::string path, Registry registry) {
  return ipc::string_or_error(read_text_file(path, *registry));
}

ipc::Answer read_file_base64_command(std::string path, Registry registry) {
  return ipc::string_or_error(read_file_base64(path, *registry));
}

ipc::Answer read_dir_command(std::string path, Registry registry) {
  return ipc::record_or_error(read_dir(path, *registry));
}

ipc::Answer write_file_command(std::string path, std::string content, Registry registry) {
  return ipc::null_or_error(write_file(path, content, *registry));
}

ipc::Answer append_to_file_command(std::string path, std::string content, Registry registry) {
  return ipc::null_or_error(append_to_file(path, content, *registry));
}

ipc::Answer fs_create_dir_command(std::string path, Registry registry) {
  return ipc::null_or_error(fs_create_dir(path, *registry));
}

ipc::Answer fs_create_file_command(std::string path, Registry registry) {
  return ipc::null_or_error(fs_create_file(path, *registry));
}

ipc::Answer fs_remove_command(std::string path, Registry registry) { return ipc::null_or_error(fs_remove(path, *registry)); }

ipc::Answer fs_rename_command(std::string old_path, std::string new_path, Registry registry) {
  return ipc::null_or_error(fs_rename(old_path, new_path, *registry));
}

ipc::Answer get_cwd_command() { return ipc::string_or_error(get_cwd()); }

ipc::Answer get_project_root_command(std::shared_ptr<ProjectState> state) {
  return ipc::string_or_error(get_project_root(*state));
}

ipc::Answer find_git_root_command() { return ipc::string_or_error(find_git_root()); }

}  // namespace vorn::commands::fs
