/*
 * Keeps the open projects and the active one, in memory and in "projects.json". The registry_*
 * functions change a ProjectRegistryData and take no lock; the commands lock the registry, call
 * one of them, release the lock and only then save and journal. Saving copies ids and roots out of
 * the registry, and restoring reads them back, drops entries whose folder is gone and settles the
 * active one. The root in ProjectState repeats the active entry's root, so switching and restoring
 * update the registry first and that root second.
 */
#include "commands/brain/config/project_registry.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/atomic_file.hpp"
#include "base/text/utf8.hpp"
#include "base/text/debug_quoted.hpp"
#include "commands/brain/config/project_registry_register.hpp"
#include "commands/journal/intake.hpp"
#include "commands/journal/store.hpp"
#include "ipc/strict_json.hpp"
#include "ipc/value.hpp"
#include "base/paths/path_keys.hpp"
#include "base/log.hpp"
#include "base/whole_file.hpp"

namespace vorn::commands::brain::config {

namespace journal = vorn::commands::journal;

using nlohmann::json;

// ---- records ---------------------------------------------------------------------

// ---- project ids -------------------------------------------------------------------

std::string normalise_root_for_id(std::string_view root) {
  std::string s = paths::to_backslash_path(root);
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  // Only the drive letter is folded: "C:/Work/" ends as "c:\Work". The other letters keep their
  // case, so folders that differ in case get different ids.
  if (s.size() >= 2 && s[1] == ':' &&
      ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) {
    if (s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  // A root made of nothing but separators comes out as the empty text; project_register refuses
  // "/" before it asks for an id.
  return s;
}

std::string project_id_for_root(std::string_view root) {
  // Digesting the normalised text gives "/srv/app" and "/srv/app/" one id. A change to the
  // normalisation changes the ids, and entries already saved would no longer match a new
  // registration of the same folder.
  std::string text = normalise_root_for_id(root);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // Each byte gives two digits, high half first, so 0xa3 becomes "a3" and the 20 bytes of SHA-1
  // become 40 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0x0f];
  }
  return out;
}

// ---- registry operations ---------------------------------------------------------

Result<void> registry_set_active(ProjectRegistryData& reg, const std::string& id) {
  // Only the id of an open entry is accepted, so active_id cannot come to name a project that is
  // not in the list. On failure the previous active id stays.
  for (const auto& e : reg.open) {
    if (e.id == id) {
      reg.active_id = id;
      return {};
    }
  }
  return errf("project_set_active: '{}' is not a registered open project", excerpt(id));
}

Result<bool> registry_close(ProjectRegistryData& reg, const std::string& id) {
  std::size_t count = 0;
  for (const auto& e : reg.open)
    if (e.id == id) ++count;
  // An unknown id is no error: project_close then succeeds without a journal event, so closing a
  // project twice does no harm.
  if (count == 0) return false;
  // The active project can go only when it is the last one. With A and B open and A active,
  // closing B works and closing A is refused until B has been made active.
  if (reg.active_id && *reg.active_id == id) {
    if (reg.open.size() > 1) {
      return err(
          "cannot close the active project while other projects are open — switch to another "
          "project first");
    }
    // The list and the active id are emptied together, so that no active id is left without its
    // entry.
    reg.open.clear();
    reg.active_id.reset();
    return true;
  }
  std::erase_if(reg.open, [&](const RegistryEntry& e) { return e.id == id; });
  return true;
}

RegistryEntry registry_upsert(ProjectRegistryData& reg, const RegistryEntry& entry) {
  // A stored entry wins over the new one and is not overwritten. project_register passes an entry
  // without a brain id, so a repeated registration keeps the brain id found earlier.
  for (const auto& e : reg.open) {
    if (e.id == entry.id) return e;
  }
  reg.open.push_back(entry);
  return entry;
}

ProjectEntry project_entry_view(const RegistryEntry& entry, const std::optional<std::string>& active_id) {
  ProjectEntry out;
  out.id = entry.id;
  out.root = entry.root;
  out.brain_id = entry.brain_id;
  // The flag is worked out for each view and not stored in the entry, so a switch has only
  // active_id to change.
  out.active = active_id.has_value() && *active_id == entry.id;
  return out;
}

// ---- strict reading of "projects.json" ------------------------------------------

namespace {

Result<std::string> read_string_field(const json& v) { return ipc::read_string(v); }

Result<PersistedProjectEntry> read_entry(const json& v) {
  if (!v.is_object()) return err(ipc::invalid_type_text(v, "struct PersistedProjectEntry"));
  PersistedProjectEntry out;
  // Both keys are looked up before either value is read, so {"id": 5} is reported as a missing
  // `root` and not as a wrong type. Other keys are ignored.
  auto id = v.find("id");
  if (id == v.end()) return err("missing field `id`");
  auto root = v.find("root");
  if (root == v.end()) return err("missing field `root`");
  auto idv = read_string_field(*id);
  if (!idv) return err(idv.error());
  auto rootv = read_string_field(*root);
  if (!rootv) return err(rootv.error());
  out.id = std::move(*idv);
  out.root = std::move(*rootv);
  return out;
}

}  // namespace

Result<PersistedRegistry> parse_persisted_registry(std::string_view text) {
  auto parsed = ipc::parse_json_strict(text);
  if (!parsed) return err(parsed.error());
  const json& doc = *parsed;
  if (!doc.is_object()) return err(ipc::invalid_type_text(doc, "struct PersistedRegistry"));
  PersistedRegistry out;
  auto open = doc.find("open");
  if (open == doc.end()) return err("missing field `open`");
  if (!open->is_array()) return err(ipc::invalid_type_text(*open, "a sequence"));
  // One bad entry fails the whole text; the entries read before it are not returned.
  for (const auto& item : *open) {
    auto e = read_entry(item);
    if (!e) return err(e.error());
    out.open.push_back(std::move(*e));
  }
  auto active = doc.find("active");
  // A missing "active" and a null one both mean that no project is active. Whether the id names an
  // entry of "open" is not checked here; pick_restored_active_project deals with that.
  if (active != doc.end() && !active->is_null()) {
    auto a = ipc::read_string(*active);
    if (!a) return err(a.error());
    out.active = std::move(*a);
  }
  return out;
}

std::string serialise_persisted_registry(const PersistedRegistry& record) {
  // The ordered type writes keys as they were added, "open" before "active" and "id" before
  // "root"; the plain json type would sort them.
  nlohmann::ordered_json doc;
  // The array is set before the loop so that an empty registry still writes "open", without which
  // parse_persisted_registry fails.
  doc["open"] = nlohmann::ordered_json::array();
  for (const auto& e : record.open) {
    nlohmann::ordered_json item;
    item["id"] = e.id;
    item["root"] = e.root;
    doc["open"].push_back(std::move(item));
  }
  doc["active"] = record.active ? nlohmann::ordered_json(*record.active) : nlohmann::ordered_json(nullptr);
  // With the replace handler a root that is not valid UTF-8 is written with replacement
  // characters; the default handler would throw here. Other non-ASCII text is written unescaped.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- load / save ---------------------------------------------------------------------

Result<std::filesystem::path> projects_registry_path(const AppHandle& app) {
  const auto& dir = app.paths().local_data;
  if (!dir || dir->empty()) {
    return err("projects_registry_path: app_local_data_dir failed: the local data folder is unknown");
  }
  return *dir / "projects.json";
}

Result<std::optional<PersistedRegistry>> projects_registry_load(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<PersistedRegistry>{};
  auto text = read_whole_file(path);
  if (!text) {
    return errf("projects_registry_load: read failed for '{}': {}", path.string(), std::strerror(text.error()));
  }
  if (!utf8_valid(*text)) {
    return errf("projects_registry_load: read failed for '{}': {}", path.string(), INVALID_UTF8_TEXT);
  }
  auto parsed = parse_persisted_registry(*text);
  if (!parsed) return errf("projects_registry_load: parse failed for '{}': {}", path.string(), parsed.error());
  return std::optional<PersistedRegistry>(std::move(*parsed));
}

Result<void> projects_registry_save(const std::filesystem::path& path, const PersistedRegistry& record) {
  auto parent = path.parent_path();
  // A bare file name has an empty parent, and there is no folder to create for it.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return errf("projects_registry_save: create_dir_all failed for '{}': {}", parent.string(), ec.message());
    }
  }
  std::string bytes = serialise_persisted_registry(record);
  // The temporary name is fixed, so two saves at once would write the same temporary file;
  // persist_registry_snapshot keeps them apart with its mutex.
  auto saved = write_file_atomically(path, bytes, {.mode = 0644, .fixed_temp_suffix = ".tmp"});
  if (saved) return {};
  const auto& e = saved.error();
  // The stage of the failure picks the message: before the rename only the temporary file matters,
  // afterwards both paths are named.
  if (failed_before_rename(e)) {
    return errf("projects_registry_save: write failed for '{}': {}", e.temp.string(), std::strerror(e.code));
  }
  return errf("projects_registry_save: rename failed '{}' -> '{}': {}", e.temp.string(), path.string(),
              std::strerror(e.code));
}

void persist_registry_snapshot(const AppHandle& app, ProjectRegistry& registry) {
  // One save at a time, from the copy to the rename, so that the newest
  // snapshot is the one left in the file.
  static std::mutex save_mutex;
  std::lock_guard<std::mutex> saving(save_mutex);
  PersistedRegistry snapshot;
  {
    // Taken inside save_mutex and released before the disk work, so that other commands wait for
    // the copy only and not for the write.
    auto l = registry.inner.lock();
    if (!l) {
      VLOG_WARN(LOG_TARGET, "persist_registry_snapshot: registry lock failed: {}", l.error());
      return;
    }
    // The brain id is left out on purpose of the format, which has only id and root; a restored
    // entry starts without one.
    for (const auto& e : (*l)->open) snapshot.open.push_back({e.id, e.root});
    snapshot.active = (*l)->active_id;
  }
  auto path = projects_registry_path(app);
  if (!path) {
    VLOG_WARN(LOG_TARGET, "persist_registry_snapshot: {}", path.error());
    return;
  }
  auto saved = projects_registry_save(*path, snapshot);
  if (!saved) VLOG_WARN(LOG_TARGET, "persist_registry_snapshot: save failed: {}", saved.error());
}

void restore_project_registry(const AppHandle& app, ProjectRegistry& registry, ProjectState& state) {
  // Part of the set-up hook: its lines carry the hook's target.
  constexpr const char* SETUP_TARGET = "app_lib";
  const auto& dir = app.paths().local_data;
  if (!dir || dir->empty()) {
    VLOG_WARN(SETUP_TARGET,
              "could not resolve app_local_data_dir ({}) \u2014 the project registry will not persist across restarts "
              "this session",
              "the local data folder is unknown");
    return;
  }
  // A file that is missing or cannot be read leaves the registry empty and start-up goes on; only
  // the log level differs.
  auto loaded = projects_registry_load(*dir / "projects.json");
  if (!loaded) {
    VLOG_WARN(SETUP_TARGET, "projects.json: failed to load ({}) \u2014 booting with an empty registry", loaded.error());
    return;
  }
  if (!*loaded) {
    VLOG_INFO(SETUP_TARGET, "projects.json: not found \u2014 fresh install or a pre-persistence session");
    return;
  }
  const PersistedRegistry& record = **loaded;
  std::vector<RegistryEntry> kept;
  for (const auto& e : record.open) {
    std::error_code ec;
    // With the error code given, a root that cannot be examined counts as gone and no exception is
    // thrown.
    if (std::filesystem::is_directory(e.root, ec)) kept.push_back({e.id, e.root, std::nullopt});
  }
  const std::size_t dropped = record.open.size() - kept.size();
  if (dropped > 0) {
    VLOG_WARN(SETUP_TARGET, "projects.json: dropped {} project(s) whose root no longer exists on disk", dropped);
  }
  auto [entries, active] = pick_restored_active_project(std::move(kept), record.active);
  if (entries.empty() || !active) {
    VLOG_INFO(SETUP_TARGET, "projects.json: no project survived pruning \u2014 booting with an empty registry");
    return;
  }
  VLOG_INFO(SETUP_TARGET, "projects.json: restored {} open project(s), active=Some({})", entries.size(),
            debug_quoted(*active));
  // The root is copied out here because the entries are moved into the registry below and cannot
  // be searched afterwards.
  std::string active_root;
  for (const auto& e : entries) {
    if (e.id == *active) {
      active_root = e.root;
      break;
    }
  }
  {
    auto l = registry.inner.lock();
    if (!l) {
      VLOG_WARN(SETUP_TARGET, "projects.json: registry lock failed while restoring: {}", l.error());
      return;
    }
    (*l)->open = std::move(entries);
    (*l)->active_id = *active;
  }
  auto s = state.root.lock();
  if (!s) {
    VLOG_WARN(SETUP_TARGET, "projects.json: project state lock failed while restoring: {}", s.error());
    return;
  }
  **s = active_root;
}

std::pair<std::vector<RegistryEntry>, std::optional<std::string>> pick_restored_active_project(
    std::vector<RegistryEntry> kept, const std::optional<std::string>& saved_active) {
  std::optional<std::string> active;
  if (saved_active) {
    for (const auto& e : kept) {
      if (e.id == *saved_active) {
        active = e.id;
        break;
      }
    }
  }
  // Example: A, B and C were saved with B active and B's folder is gone; A and C are kept and A
  // becomes active.
  if (!active && !kept.empty()) active = kept.front().id;
  // The active id is a copy of the entry's text, so moving the entries out does not affect it.
  return {std::move(kept), std::move(active)};
}

void restore_project_registry(const AppHandle& app) {
  auto registry = app.try_state<ProjectRegistry>();
  auto state = app.try_state<ProjectState>();
  if (!registry || !state) {
    VLOG_WARN(LOG_TARGET, "restore_project_registry: the project states are not managed — nothing restored");
    return;
  }
  restore_project_registry(app, *registry, *state);
}

// ---- journal -------------------------------------------------------------------------

void journal_project_event(const AppHandle& app, std::string_view project_id, std::string_view type,
                           const json& payload) {
  auto journal = app.try_state<journal::JournalState>();
  if (!journal) {
    VLOG_WARN(LOG_TARGET, "journal unavailable: event '{}' for project {} not recorded", type, project_id);
    return;
  }
  journal::emit_system_event(*journal, project_id, type, payload);
}

// ---- commands ----------------------------------------------------------------------------

Result<std::vector<ProjectEntry>> project_list(ProjectRegistry& registry) {
  auto l = registry.inner.lock();
  if (!l) return errf("project_list: registry lock failed: {}", l.error());
  std::vector<ProjectEntry> out;
  // The views are copies made under the lock, so the caller can use them after it is released.
  for (const auto& e : (*l)->open) out.push_back(project_entry_view(e, (*l)->active_id));
  return out;
}

Result<void> project_close(const AppHandle& app, ProjectRegistry& registry, const std::string& id) {
  bool removed = false;
  {
    auto l = registry.inner.lock();
    if (!l) return errf("project_close: registry lock failed: {}", l.error());
    // A refusal returns before the save, so the file and the journal stay as they were.
    auto r = registry_close(**l, id);
    if (!r) return err(r.error());
    removed = *r;
  }
  persist_registry_snapshot(app, registry);
  if (removed) {
    journal_project_event(app, id, "project.closed", json::object());
    VLOG_INFO(LOG_TARGET, "project_close: closed '{}'", id);
  }
  return {};
}

Result<void> project_set_active(const AppHandle& app, const std::string& id) {
  auto registry = app.try_state<ProjectRegistry>();
  auto state = app.try_state<ProjectState>();
  if (!registry) return err("project_set_active: state `ProjectRegistry` is not managed");
  if (!state) return err("project_set_active: state `ProjectState` is not managed");
  std::string root;
  {
    auto l = registry->inner.lock();
    if (!l) return errf("project_set_active: registry lock failed: {}", l.error());
    auto r = registry_set_active(**l, id);
    if (!r) return err(r.error());
    bool found = false;
    // The root is read under the same lock that set the active id, so no other command can close
    // or switch the project in between.
    for (const auto& e : (*l)->open) {
      if (e.id == id) {
        root = e.root;
        found = true;
        break;
      }
    }
    if (!found) return err("project_set_active: no active root immediately after set_active");
  }
  {
    auto s = state->root.lock();
    if (!s) return errf("project_set_active: project state lock failed: {}", s.error());
    **s = root;
  }
  // Saving, the brain hook and the event come after both states are updated, so whoever reads the
  // active root in response finds the new one.
  persist_registry_snapshot(app, *registry);
  // The hook is optional; without brain services the switch still completes.
  if (auto brain = app.try_state<RegistrationBrainServices>(); brain && brain->follow_active_brain) {
    brain->follow_active_brain(app);
  }
  // The event carries the root and not the id.
  app.emit("project://changed", json(root));
  journal_project_event(app, id, "project.opened", json{{"root", root}});
  VLOG_INFO(LOG_TARGET, "project_set_active: switched to '{}' ({})", root, id);
  return {};
}

}  // namespace vorn::commands::brain::config
