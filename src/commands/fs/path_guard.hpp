#pragma once
// The project-root guard of the file commands: a path sent by the interface
// passes only when it lies inside the root of an open project, and the guard
// answers the resolved path that the command then works on (never the text
// it received).
//
// Linux form: "/" is the only separator, paths compare case-sensitively (a
// case-insensitive test would let a sibling folder in), canonical paths come
// from realpath. The guard fails closed: with no project open it refuses
// every path, and a root that cannot be resolved refuses on its own behalf.
#include <string>
#include <string_view>
#include <vector>

#include "ipc/project_registry.hpp"
#include "base/result.hpp"

namespace vorn::commands::fs {

inline constexpr const char* NO_PROJECT_OPEN_TEXT = "no project roots registered — file access denied";

// The canonical root of a registered root text.
Result<std::string> resolve_project_root(const std::string& root);

// Both canonical: equal, or the path continues below the root.
bool path_starts_with_root(std::string_view path, std::string_view root);

Result<std::string> check_path_in_root(const std::string& path, const std::string& root);
Result<std::string> check_new_path_in_root(const std::string& path, const std::string& root);
Result<std::string> check_path_in_any_root(const std::string& path, const std::vector<std::string>& roots);
Result<std::string> check_new_path_in_any_root(const std::string& path, const std::vector<std::string>& roots);

Result<std::string> guard_existing_path(const std::string& path, ProjectRegistry& registry);
Result<std::string> guard_new_path(const std::string& path, ProjectRegistry& registry);

}  // namespace vorn::commands::fs
