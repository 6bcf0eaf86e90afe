#pragma once
// The project-root guard: a path handed in from the interface (a repository
// for git, a working folder for a shell command, a test run, a language
// server or an agent run) must lie inside a registered project root. The
// guard only decides; on success the caller goes on with its path exactly
// as it was given.
//
// Paths are compared on their canonical forms (links resolved), case-
// sensitively: on Linux "/w/PROJ" is a different folder from "/w/proj".
// A path that does not exist yet is accepted only when its nearest existing
// ancestor resolves inside a root and the missing rest has no "." or ".."
// component (and does not start with a dangling link); a path that cannot
// be resolved for any other reason (a link loop, no permission) is refused.
#include <string>
#include <string_view>
#include <vector>

#include "ipc/project_registry.hpp"
#include "base/result.hpp"

namespace vorn::paths {

// Refusals, word for word:
//   "no project roots registered — git operation denied"
//   "access denied: '{}' is outside every registered project root ({} checked) — last error: {}"
// with, as the last error, that of the last root tried:
//   "no project root set — git operation denied"
//   "project root canonicalize failed: {}"
//   "access denied: path '{}' resolves outside project root '{}'"
//   "path canonicalize failed for '{}': {}"
//   "access denied: path '{}' is outside project root '{}'"
Result<void> ensure_path_in_project_roots(std::string_view path, const std::vector<std::string>& roots);

// Copies the registered roots (registration order) under the registry's
// lock, releases it, then checks against them. A poisoned lock gives
// "project registry lock failed: {}".
Result<void> ensure_path_in_registered_projects(std::string_view path, ProjectRegistry& registry);

// The root folders of the open projects, in registration order.
Result<std::vector<std::string>> registered_project_roots(ProjectRegistry& registry);

}  // namespace vorn::paths
