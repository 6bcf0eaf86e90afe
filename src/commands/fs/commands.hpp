/*
 * Declares the adapters between the command table and the file functions. Commands that work on a
 * path given by the caller also take a Registry, and holding that shared pointer by value keeps
 * the registry alive while the call runs.
 */
#pragma once
// The file commands as the command table calls them: arguments in, the JSON
// answer or the error text out.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/ipc/command.hpp"
#include "lib/project_registry.hpp"

namespace vorn::commands::fs {

using Registry = std::shared_ptr<ProjectRegistry>;

ipc::Answer read_file_command(std::string path, std::optional<std::uint64_t> max_bytes, Registry registry);
ipc::Answer read_text_file_command(std::string path, Registry registry);
ipc::Answer read_file_base64_command(std::string path, Registry registry);
ipc::Answer read_dir_command(std::string path, Registry registry);
ipc::Answer write_file_command(std::string path, std::string content, Registry registry);
ipc::Answer append_to_file_command(std::string path, std::string content, Registry registry);
ipc::Answer fs_create_dir_command(std::string path, Registry registry);
ipc::Answer fs_create_file_command(std::string path, Registry registry);
ipc::Answer fs_remove_command(std::string path, Registry registry);
ipc::Answer fs_rename_command(std::string old_path, std::string new_path, Registry registry);
ipc::Answer get_cwd_command();
// Takes the project state instead of the registry, because it reports the stored root and has no
// path to check.
ipc::Answer get_project_root_command(std::shared_ptr<ProjectState> state);
ipc::Answer find_git_root_command();

}  // namespace vorn::commands::fs
