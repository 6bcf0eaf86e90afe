#pragma once
// The file commands of the interface: read, list, write, create, rename and
// remove inside the roots of open projects, and the three folder questions
// (current folder, active project root, enclosing git repository). Every
// guarded command works only on the path the guard answers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/records/projects.hpp"
#include "ipc/project_registry.hpp"
#include "base/result.hpp"

namespace vorn::commands::fs {

inline constexpr std::uint64_t TEXT_READ_CEILING = 20000000;
inline constexpr std::uint64_t BASE64_READ_CEILING = 8000000;

// One entry of a folder listing.
using DirEntryInfo = ipc::records::DirEntryInfo;

Result<std::string> read_file(const std::string& path, std::optional<std::uint64_t> max_bytes,
                              ProjectRegistry& registry);
Result<std::string> read_text_file(const std::string& path, ProjectRegistry& registry);
Result<std::string> read_file_base64(const std::string& path, ProjectRegistry& registry);
// Folders before files; then names by their Unicode lower case, byte-wise.
Result<std::vector<DirEntryInfo>> read_dir(const std::string& path, ProjectRegistry& registry);
Result<void> write_file(const std::string& path, const std::string& content, ProjectRegistry& registry);
Result<void> append_to_file(const std::string& path, const std::string& content, ProjectRegistry& registry);
Result<void> fs_create_dir(const std::string& path, ProjectRegistry& registry);
Result<void> fs_create_file(const std::string& path, ProjectRegistry& registry);
Result<void> fs_remove(const std::string& path, ProjectRegistry& registry);
Result<void> fs_rename(const std::string& old_path, const std::string& new_path, ProjectRegistry& registry);
Result<std::string> get_cwd();
Result<std::string> get_project_root(ProjectState& state);
Result<std::string> find_git_root();

}  // namespace vorn::commands::fs
