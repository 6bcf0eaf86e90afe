#pragma once
// The brains of several projects: the list of project folders the user keeps
// in <local data>/vorn/brain-projects.json, the merged graph of their brains
// (<root>/.vornbrain/brain each), and the health figures the engine leaves in
// the active brain's _index.html.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/command.hpp"
#include "ipc/project_registry.hpp"

namespace vorn::commands::brain::queries {

inline constexpr const char* PROJECTS_LOG_TARGET = "app_lib::commands::brain::config::brain_projects_list";
inline constexpr const char* BRAIN_PROJECTS_FILE = "brain-projects.json";

Result<std::filesystem::path> brain_projects_file_path(const AppHandle& app);

// The roots in file order; an empty list when the file does not exist.
Result<std::vector<std::string>> get_brain_projects(const AppHandle& app);

// Replaces the file: "[]", or one element a line indented by two blanks.
Result<void> set_brain_projects(const AppHandle& app, const std::vector<std::string>& paths);

// {"edges": [...], "nodes": [...]}: every listed brain's graph, a node id or
// an edge "source:target" kept once (the earlier project's), each node
// marked with its "sourceProject". A brain that is missing or whose run
// fails is skipped with a warning.
Result<ipc::JsonText> brain_fetch_graph_merged(const AppHandle& app);

// The figures of the content of <meta name="cortesa-health" content="...">
// in <active brain>/_index.html; {"score":0} when there are none.
Result<ipc::JsonText> brain_fetch_health(ProjectState& project);

// The figures of one _index.html text (the parsing step of brain_fetch_health).
std::string health_figures_of(const std::string& html);

}  // namespace vorn::commands::brain::queries
