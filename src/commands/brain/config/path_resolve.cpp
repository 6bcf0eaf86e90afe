/*
 * Decides which brain folder is in use and describes it. The sources are tried in order: the
 * environment override, the saved configuration, the project's root, then the home folder.
 * resolve_brain_path holds that order and the other entry points feed it a root, which they copy
 * out of the project state under its lock. Nothing is cached, so a changed variable or file counts
 * from the next call.
 */
#include "commands/brain/config/path_resolve.hpp"

#include <filesystem>
#include <system_error>

#include "base/log.hpp"
#include "base/path_status.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "commands/brain/config/app_env.hpp"
#include "commands/brain/config/brain_config_file.hpp"

namespace vorn::commands::brain::config {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> usable_env_text(const char* name) {
  auto v = app_env_var(name);
  if (!v || !utf8_valid(*v) || v->empty()) return std::nullopt;
  return v;
}

std::string project_brain_dir(const std::string& root) {
  return utf8_lossy((fs::path(root) / ".vornbrain" / "brain").string());
}

// Returns a copy, so the lock is released before any file is touched. A failed lock and an empty
// root both read as no project.
std::optional<std::string> copy_active_root(ProjectState& project) {
  auto l = project.root.lock();
  if (!l) return std::nullopt;
  if ((*l)->empty()) return std::nullopt;
  return **l;
}

bool has_html_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name and not an extension: ".html" is refused, while "a.HTML"
  // passes and "a.html.bak" does not.
  if (dot == std::string::npos || dot == 0) return false;
  return ascii_lowercase(std::string_view(name).substr(dot + 1)) == "html";
}

}  // namespace

std::string default_brain_dir() {
  std::optional<std::string> home = app_env_var("USERPROFILE");
  if (!home) home = app_env_var("HOME");
  return utf8_lossy(home.value_or(".")) + "/.vornbrain/brain";
}

std::optional<std::string> brain_path_env_override() {
  auto v = usable_env_text(BRAIN_PATH_ENV);
  // An override naming a path that does not exist is passed over, and the next source decides.
  if (!v || !path_exists(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> ui_config_brain_path() {
  auto dir = usable_env_text(CONFIG_DIR_ENV);
  if (!dir) return std::nullopt;
  return read_brain_config_path(*dir);
}

std::string resolve_brain_path(const std::optional<std::string>& root) {
  if (auto v = brain_path_env_override()) return *v;
  // Unlike the override, a configured folder is taken without testing that it exists.
  if (auto c = ui_config_brain_path(); c && !c->empty()) return *c;
  if (root && !root->empty()) return project_brain_dir(*root);
  return default_brain_dir();
}

std::string active_brain_dir(ProjectState& project) { return resolve_brain_path(copy_active_root(project)); }

std::uint64_t count_brain_notes(const std::string& brain) {
  std::uint64_t count = 0;
  std::error_code ec;
  // Notes are counted exactly one level down, as notes/<group>/<name>.html; files directly in
  // "notes" or deeper are not. A missing "notes" folder gives 0.
  fs::directory_iterator groups(fs::path(brain) / "notes", ec);
  if (ec) return 0;
  for (auto it = groups; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    if (!fs::is_directory(it->path(), kind_ec)) continue;  // follows links
    std::error_code list_ec;
    fs::directory_iterator notes(it->path(), list_ec);
    if (list_ec) continue;
    for (auto n = notes; n != fs::directory_iterator(); n.increment(list_ec)) {
      if (list_ec) break;
      if (has_html_extension(n->path().filename().string())) ++count;
    }
  }
  return count;
}

BrainInfo describe_brain(const std::optional<std::string>& root) {
  BrainInfo info;
  // These tests must keep the order used in resolve_brain_path, or the source would name a
  // different rule than the one that chose the path.
  if (brain_path_env_override()) {
    info.source = "env_override";
  } else if (auto c = ui_config_brain_path(); c && !c->empty()) {
    info.source = "ui_config";
  } else if (root && !root->empty()) {
    info.source = "project";
  } else {
    info.source = "home_fallback";
  }
  info.path = resolve_brain_path(root);
  info.note_count = count_brain_notes(info.path);
  info.is_empty = info.note_count == 0;
  return info;
}

Result<BrainInfo> get_brain_info(ProjectState& project) {
  std::string root;
  {
    auto l = project.root.lock();
    // Here a failed lock is reported to the caller, where copy_active_root would quietly fall back
    // to having no project.
    if (!l) return errf("project state lock failed: {}", l.error());
    root = **l;
  }
  return describe_brain(root.empty() ? std::nullopt : std::optional<std::string>(root));
}

std::string resolve_boot_brain_path(const AppHandle& app) {
  auto project = app.try_state<ProjectState>();
  // When no ProjectState is registered yet, the path is resolved as if no project were open.
  return resolve_brain_path(project ? copy_active_root(*project) : std::nullopt);
}

}  // namespace vorn::commands::brain::config
