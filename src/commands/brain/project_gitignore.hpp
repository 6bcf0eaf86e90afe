#pragma once
// Keeps the application's own folders (".vorn/", ".vornbrain/") out of a
// project's git repository by adding them to the root's ".gitignore". Only
// ever adds lines; problems are logged, never returned.
#include <string>
#include <string_view>

namespace vorn::commands::brain {

void ensure_project_gitignore_excludes_scaffolding(const std::string& root);

}  // namespace vorn::commands::brain
