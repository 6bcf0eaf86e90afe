#pragma once
// Which folder is the active brain. One order decides it everywhere
// (resolve_brain_path): VORNBRAIN_BRAIN_PATH, then "brain-config.json", then
// the project's own brain, then the home brain. The engine, the capture, the
// queries, the import and the maintenance all take their folder from it.
// Every call reads the environment and "brain-config.json" anew. Nothing
// here creates a brain, writes the configuration or starts the engine.
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/project_registry.hpp"
#include "ipc/records/brain.hpp"

namespace vorn::commands::brain::config {

inline constexpr const char* PATH_RESOLVE_LOG_TARGET = "app_lib::commands::brain::config::path_resolve";

inline constexpr const char* BRAIN_PATH_ENV = "VORNBRAIN_BRAIN_PATH";
inline constexpr const char* CONFIG_DIR_ENV = "VORN_APP_CONFIG_DIR";
inline constexpr const char* LOCAL_DATA_DIR_ENV = "VORN_APP_LOCAL_DATA_DIR";

using BrainInfo = ipc::records::BrainInfo;

// "{USERPROFILE or HOME or .}/.vornbrain/brain", the value used as it is.
std::string default_brain_dir();

// VORNBRAIN_BRAIN_PATH when it is set, valid UTF-8, not empty and something
// exists at that path; the value unchanged.
std::optional<std::string> brain_path_env_override();

// read_brain_config_path of the folder named by VORN_APP_CONFIG_DIR; none
// when that is unset, not UTF-8 or empty.
std::optional<std::string> ui_config_brain_path();

// The override, else the configured folder, else <root>/.vornbrain/brain for
// a non-empty root, else the home brain. The folder need not exist.
std::string resolve_brain_path(const std::optional<std::string>& root);

// resolve_brain_path of the active project's root; a poisoned lock or an
// empty root counts as no project.
std::string active_brain_dir(ProjectState& project);

// Entries "<brain>/notes/<folder>/<name>.html" (extension in any ASCII case),
// two levels deep, nothing deeper; 0 when the notes folder cannot be listed.
std::uint64_t count_brain_notes(const std::string& brain);

// Where the brain is and why ("env_override", "ui_config", "project",
// "home_fallback"), with its note count.
BrainInfo describe_brain(const std::optional<std::string>& root);

// The IPC command: describe_brain of the active project's root.
Result<BrainInfo> get_brain_info(ProjectState& project);

// The brain the engine serves: resolve_brain_path of the application's
// active project, so that the engine, the capture and every query agree on
// one folder.
std::string resolve_boot_brain_path(const AppHandle& app);

}  // namespace vorn::commands::brain::config
