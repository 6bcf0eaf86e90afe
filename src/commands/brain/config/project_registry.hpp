#pragma once
// The project registry's operations: project ids, the three registry changes,
// "projects.json" (load, atomic save, snapshot after a change, restore at
// start-up) and the project commands project_list, project_close and
// project_set_active.
//
// Lock discipline: the registry operations run under the ProjectRegistry lock
// held by their caller; persist_registry_snapshot takes that lock itself, so
// nobody saves while holding it. The registry lock and the ProjectState lock
// are never held together.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ipc/app_handle.hpp"
#include "ipc/records/projects.hpp"
#include "ipc/project_registry.hpp"
#include "base/result.hpp"

namespace vorn::commands::brain::config {

inline constexpr const char* LOG_TARGET = "app_lib::commands::brain::config::project_registry";

// ---- records -----------------------------------------------------------------

// A project as the interface sees it.
using ProjectEntry = ipc::records::ProjectEntry;

// One entry of "projects.json".
struct PersistedProjectEntry {
  std::string id;
  std::string root;
  bool operator==(const PersistedProjectEntry&) const = default;
};

struct PersistedRegistry {
  std::vector<PersistedProjectEntry> open;
  std::optional<std::string> active;
  bool operator==(const PersistedRegistry&) const = default;
};

// ---- project ids ---------------------------------------------------------------

// The text that the project id digests: "/" -> "\", verbatim prefix stripped,
// trailing separators dropped, a leading drive letter lower-cased.
std::string normalise_root_for_id(std::string_view root);

// Lower-case hex SHA-1 of normalise_root_for_id(root).
std::string project_id_for_root(std::string_view root);

// ---- registry operations (the caller holds the registry lock) -----------------

Result<void> registry_set_active(ProjectRegistryData& reg, const std::string& id);
// true when an entry was removed.
Result<bool> registry_close(ProjectRegistryData& reg, const std::string& id);
// The entry now stored under the new entry's id (a copy).
RegistryEntry registry_upsert(ProjectRegistryData& reg, const RegistryEntry& entry);

ProjectEntry project_entry_view(const RegistryEntry& entry, const std::optional<std::string>& active_id);

// ---- "projects.json" -------------------------------------------------------------

Result<std::filesystem::path> projects_registry_path(const AppHandle& app);

// Parses the text of "projects.json" by the file's strict reading rules: a
// key given twice, a missing "open", a wrong type or trailing text fails.
// The error is the JSON reader's message.
Result<PersistedRegistry> parse_persisted_registry(std::string_view text);

// The file's writing form: pretty, two spaces, no final newline.
std::string serialise_persisted_registry(const PersistedRegistry& record);

// nullopt when the file's metadata cannot be read (no file).
Result<std::optional<PersistedRegistry>> projects_registry_load(const std::filesystem::path& path);

// Writes <path with extension json.tmp> and renames it over `path`.
Result<void> projects_registry_save(const std::filesystem::path& path, const PersistedRegistry& record);

// Copies the registry under its lock and saves it; failures are logged only.
// Saves are serialised so that the newest snapshot is the one left on disk.
void persist_registry_snapshot(const AppHandle& app, ProjectRegistry& registry);

// Fills an empty registry from "projects.json" once at start-up (entries
// whose root is no existing folder are dropped; the stored active id when
// kept, else the first entry, becomes active, and ProjectState gets its root).
// Never writes the file. Its log lines are the set-up hook's (target
// "app_lib").
void restore_project_registry(const AppHandle& app, ProjectRegistry& registry, ProjectState& state);
// The restored entries and the active id among them: `saved_active` when an
// entry has exactly that id, else the first entry's; none when `kept` is empty.
std::pair<std::vector<RegistryEntry>, std::optional<std::string>> pick_restored_active_project(
    std::vector<RegistryEntry> kept, const std::optional<std::string>& saved_active);
// The same with the application's managed states (the set-up hook's step);
// a state that is not managed is logged and nothing is restored.
void restore_project_registry(const AppHandle& app);

// ---- journal -------------------------------------------------------------------

// Journals a system event for a project through the journal's
// emit_system_event (actor "system"); without a journal the event is only
// logged as lost. Never fails towards the caller.
void journal_project_event(const AppHandle& app, std::string_view project_id, std::string_view type,
                           const nlohmann::json& payload);

// ---- commands --------------------------------------------------------------------

Result<std::vector<ProjectEntry>> project_list(ProjectRegistry& registry);
Result<void> project_close(const AppHandle& app, ProjectRegistry& registry, const std::string& id);
// The body of project_set_active (also run by set_project).
Result<void> project_set_active(const AppHandle& app, const std::string& id);

}  // namespace vorn::commands::brain::config
