#include "commands/brain/queries/config_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/shutdown.hpp"
#include "base/text/utf8.hpp"
#include "base/whole_file.hpp"
#include "base/text/white_space.hpp"
#include "commands/brain/config/bin_resolve.hpp"
#include "commands/brain/queries/cold_run.hpp"
#include "commands/brain/config/brain_config_file.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "commands/brain/sidecar/activity.hpp"
#include "commands/brain/sidecar/init.hpp"
#include "commands/brain/sidecar/process.hpp"

namespace vorn::commands::brain::queries {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> root_or_none(std::string root) {
  if (root.empty()) return std::nullopt;
  return root;
}

struct ConfigStates {
  std::shared_ptr<ProjectState> project;
  std::shared_ptr<BrainState> brain;
  std::shared_ptr<ProjectRegistry> registry;
};

Result<ConfigStates> config_states(const AppHandle& app) {
  ConfigStates s{app.try_state<ProjectState>(), app.try_state<BrainState>(), app.try_state<ProjectRegistry>()};
  if (!s.project) return err("project state lock failed: the project state is not managed");
  if (!s.brain) return err("brain state lock failed: the brain engine state is not managed");
  if (!s.registry) return err("brain state lock failed: the project registry is not managed");
  return s;
}

// The names in a folder, sorted; none when it cannot be listed.
std::vector<std::string> sorted_names(const fs::path& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool is_plain(const fs::path& p, fs::file_type type) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == type;
}

// The first entry of `brain` that keeps it from becoming a brain: a folder
// that is not a brain yet (no ".vornbrain-config.json", here or in the older
// layout's parent) is made one only when it holds nothing the engine did not
// make. What the application leaves before a first initialisation (its
// failure marker, the derived "_cache") and a "notes" of note files only
// ("notes/<group>/<id>.html", a brain that lost its configuration; the
// engine checks their content) do not count, nor what a brain shared through
// git brings along (a team's clone: ".git", ".gitignore", ".gitattributes",
// its "neurons" and "canvas"). None for a missing folder.
std::optional<std::string> foreign_entry(const std::string& brain) {
  if (sidecar::brain_init_state(brain) != sidecar::BrainInitState::NotInitialized) return std::nullopt;
  for (const auto& name : sorted_names(brain)) {
    if (name == sidecar::INIT_FAILED_MARKER || name == "_cache") continue;
    if (name == ".git" || name == ".gitignore" || name == ".gitattributes" || name == "neurons" || name == "canvas") {
      continue;
    }
    const fs::path notes = fs::path(brain) / name;
    if (name == "notes" && is_plain(notes, fs::file_type::directory)) {
      for (const auto& group : sorted_names(notes)) {
        if (!is_plain(notes / group, fs::file_type::directory)) return "notes/" + group;
        for (const auto& file : sorted_names(notes / group)) {
          if (!file.ends_with(".html") || !is_plain(notes / group / file, fs::file_type::regular)) {
            return "notes/" + group + "/" + file;
          }
        }
      }
      continue;
    }
    return name;
  }
  return std::nullopt;
}

}  // namespace

Result<bool> restart_brain_sidecar(BrainState& state, ProjectRegistry& registry, const std::string& brain) {
  if (auto l = registry.inner.lock()) {
    for (auto& e : (*l)->open) e.brain_id.reset();
  }
  auto bins = query_brain_bins();
  if (!bins) return false;
  auto init = sidecar::run_brain_init(*bins, brain);
  if (auto l = state.inner.lock()) {
    (*l)->init_failed_reason = init ? std::nullopt : std::optional<std::string>(init.error());
  }
  std::uint16_t port = 0;
  {
    auto l = state.inner.lock();
    if (!l) return errf("brain state lock failed: {}", l.error());
    port = (*l)->port;
  }
  const bool ready = sidecar::start_or_restart_brain_sidecar(state, *bins, brain, port);
  if (!ready) {
    VLOG_WARN(CONFIG_APPLY_LOG_TARGET,
              "restart_brain_sidecar: brain sidecar did not become healthy at '{}' \u2014 brain UI will degrade to "
              "mock mode",
              brain);
  }
  return ready;
}

Result<ipc::records::BrainInfo> set_brain_config(const AppHandle& app, const std::string& mode,
                                                 const std::optional<std::string>& path) {
  config::BrainConfig next;
  if (mode == "global" || mode == "custom") {
    const std::string trimmed = path ? std::string(trim_white_space(*path)) : std::string();
    if (trimmed.empty()) return errf("brain config mode '{}' requires a non-empty path", mode);
    std::error_code ec;
    const auto st = fs::status(trimmed, ec);
    if (!fs::exists(st)) {
      std::error_code made;
      fs::create_directories(trimmed, made);
      if (made) {
        return errf("brain path '{}' does not exist and could not be created: {}", trimmed,
                    os_error_text(made.value()));
      }
    } else if (!fs::is_directory(st)) {
      return errf("brain path exists but is not a directory: {}", trimmed);
    }
    next = {mode, trimmed};
    // A folder of the user's (documents, a system folder) never becomes a
    // brain: wiping or publishing it later would reach its files.
    if (mode == "custom") {
      // A "brain" folder inside the chosen one that is a link (a cloned
      // repository may hold one) is not followed.
      std::error_code link_ec;
      const fs::path nested = fs::path(trimmed) / "brain";
      if (fs::is_symlink(fs::symlink_status(nested, link_ec))) {
        return errf("brain path '{}' is a symbolic link \u2014 choose the folder it points to instead", nested.string());
      }
    }
    if (auto brain = config::brain_dir_for_config(next)) {
      if (auto foreign = foreign_entry(*brain)) {
        return errf(
            "brain path '{}' already holds files that VornBrain did not make (such as '{}') \u2014 choose an empty "
            "folder or an existing brain",
            *brain, *foreign);
      }
    }
  } else if (mode == "project") {
    next = {"project", std::nullopt};
  } else {
    return errf("invalid brain config mode: '{}' (expected 'project', 'global', or 'custom')", mode);
  }
  auto states = config_states(app);
  if (!states) return err(states.error());
  if (auto written = config::write_brain_config(app, next); !written) return err(written.error());

  std::string root;
  {
    auto l = states->project->root.lock();
    if (!l) return errf("project state lock failed: {}", l.error());
    root = **l;
  }
  const std::string brain = config::resolve_brain_path(root_or_none(root));
  if (auto restarted = restart_brain_sidecar(*states->brain, *states->registry, brain); !restarted) {
    return err(restarted.error());
  }
  return config::describe_brain(root_or_none(root));
}

Result<bool> brain_retry_sidecar(const AppHandle& app) {
  auto states = config_states(app);
  if (!states) return err(states.error());
  std::string root;
  {
    auto l = states->project->root.lock();
    if (!l) return errf("brain_retry_sidecar: project state lock failed: {}", l.error());
    root = **l;
  }
  const std::string brain = config::resolve_brain_path(root_or_none(root));
  sidecar::clear_init_failed_marker(brain);
  return restart_brain_sidecar(*states->brain, *states->registry, brain);
}

Result<ipc::JsonText> get_brain_config(const AppHandle& app) {
  config::BrainConfig stored{"project", std::nullopt};
  if (!app.paths().config.empty()) {
    const fs::path file = app.paths().config / config::BRAIN_CONFIG_FILE;
    auto text = read_whole_file(file.string());
    if (text && utf8_valid(*text)) {
      if (auto parsed = config::parse_brain_config(*text)) stored = std::move(*parsed);
    }
  }
  nlohmann::json out = {{"mode", stored.mode}, {"path", nullptr}};
  if (stored.path) out["path"] = *stored.path;
  return ipc::JsonText{out.dump()};
}

namespace {

// The folder the engine was last started on; empty before the first start
// or when the engine cannot run at all.
std::string served_brain(BrainState& state) {
  auto l = state.inner.lock();
  if (!l || (*l)->bin_missing) return {};
  return (*l)->brain;
}

std::mutex& follow_mutex() {
  static std::mutex m;
  return m;
}

void follow_now(const AppHandle& app) {
  std::lock_guard<std::mutex> one_at_a_time(follow_mutex());
  auto states = config_states(app);
  if (!states || APP_SHUTTING_DOWN.load()) return;
  const std::string served = served_brain(*states->brain);
  if (served.empty()) return;
  const std::string active = config::active_brain_dir(*states->project);
  if (active == served) return;
  VLOG_INFO(CONFIG_APPLY_LOG_TARGET, "follow_active_brain: the active brain moved from '{}' to '{}' \u2014 restarting "
            "the brain sidecar on it", served, active);
  (void)restart_brain_sidecar(*states->brain, *states->registry, active);
}

}  // namespace

void follow_active_brain(const AppHandle& app) {
  if (APP_SHUTTING_DOWN.load()) return;
  {
    auto state = app.try_state<BrainState>();
    if (!state || served_brain(*state).empty()) return;
  }
  try {
    sidecar::start_brain_thread("brain-follow", [app] {
      try {
        follow_now(app);
      } catch (...) {
        VLOG_WARN(CONFIG_APPLY_LOG_TARGET, "follow_active_brain: the restart thread failed");
      }
    });
  } catch (const std::exception& e) {
    VLOG_WARN(CONFIG_APPLY_LOG_TARGET, "follow_active_brain: could not start the restart thread: {}", e.what());
  }
}

}  // namespace vorn::commands::brain::queries
