#pragma once
// Which folder is the active brain. Four situations each have their own
// order of candidates: the brain of a project (resolve_brain_path, the
// general rule), the brain of the engine started at boot
// (resolve_boot_brain_path), the brain a history import writes into
// (resolve_seed_brain_path) and the brain of the active project
// (active_brain_dir). Every call reads the environment and
// "brain-config.json" anew. Nothing here creates a brain or starts the
// engine; only resolve_seed_brain_path may create a folder and write the
// configuration file.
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

// The development brain: <brain dev root>/.vornbrain/brain.
std::string dev_brain_dir();

// The brain of the engine started at boot: the override, else what
// "brain-config.json" in the configuration folder chooses, else the
// development brain when it exists, else <local data>/vornbrain/brain, else
// the home brain.
std::string resolve_boot_brain_path(const AppHandle& app);

// The brain a history import writes into. With `persist`, choosing the
// app-data brain creates it and records it as the "custom" choice, so that
// boot and run-time resolution agree from then on.
std::string resolve_seed_brain_path(const AppHandle& app, ProjectState& project, bool persist);

}  // namespace vorn::commands::brain::config
