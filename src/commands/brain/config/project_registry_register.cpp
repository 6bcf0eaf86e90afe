/*
 * Registers a folder as an open project, creates new project folders with a git repository and a
 * first commit, and switches to a project by path. Creation and switching both go through
 * project_register, so its refusals and its id hold for them too. Registration stores the entry
 * first, then runs the brain steps, which may finish later in the background and add the brain id
 * to the entry under the registry lock. Git trouble during creation does not fail the command; it
 * ends up as a note in the reply.
 */
#include "commands/brain/config/project_registry_register.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/canonical_path.hpp"
#include "commands/brain/project_gitignore.hpp"
#include "commands/git/runner.hpp"
#include "base/text/debug_quoted.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "base/log.hpp"
#include "base/path_status.hpp"

namespace vorn::commands::brain::config {

using nlohmann::json;
using git::GitRun;
using git::run_git;

namespace {

Result<std::string> canonicalize(const std::string& path) {
  auto resolved = canonical_path(path);
  if (!resolved) return err(std::strerror(resolved.error()));
  return utf8_lossy(*resolved);
}

// The canonical home folder, or nullopt when there is none.
std::optional<std::string> canonical_home() {
  std::string home;
  // An unset or empty HOME falls back to the user's entry in the password database.
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  if (home.empty()) return std::nullopt;
  // Resolved the same way as a project root, so that project_register can compare the two as plain
  // text.
  auto c = canonicalize(home);
  if (!c) return std::nullopt;
  return *c;
}

std::string trimmed_err(const GitRun& run) {
  return std::string(trim_white_space(run.err));  // already decoded by the runner
}

}  // namespace

// ---- gitInitNote texts ------------------------------------------------------------------

std::string git_init_note_skipped() {
  return "git init skipped: the parent directory is already inside a git repository (nesting one here "
         "would be unexpected) — run 'git init' manually if you want this project under its own repo; "
         "mission worktrees cannot be created here yet.";
}

std::string git_init_note_failed(std::string_view reason) {
  return fmt::format(
      "git init did not complete ({}) — this project is registered, but mission worktrees cannot be "
      "created here yet; run 'git init' manually to enable missions.",
      reason);
}

std::string git_init_note_commit_failed(std::string_view reason) {
  return fmt::format(
      "git init succeeded but the initial commit did not complete ({}) — this project is registered, "
      "but its git HEAD is still unborn (no commits yet), so mission worktrees created here cannot be "
      "merged back ('git merge --no-ff' fails with \"Non-fast-forward commit does not make sense into an "
      "empty head\") — run 'git add -A && git commit' manually to enable missions.",
      reason);
}

std::string git_init_note_committed() {
  return "initialized a new git repository with an initial commit that includes the project's own "
         "scaffolding (.gitignore) — mission worktrees can be created here.";
}

// ---- git steps of project creation -----------------------------------------------------

GitInitOutcome git_init_new_project(const std::string& folder, const std::string& parent) {
  // Asked in the parent because the new folder has no repository of its own yet. If git cannot be
  // started, this falls through and the init below reports it.
  auto inside = run_git(parent, {"rev-parse", "--show-toplevel"});
  if (inside && inside->success()) return {GitInitKind::Skipped, {}};

  auto init = run_git(folder, {"init", "-b", "main"});
  if (!init) return {GitInitKind::Failed, fmt::format("git init failed to start: {}", init.error())};
  if (init->success()) return {GitInitKind::Initialized, {}};

  // A git that does not know "-b" refuses the first call; the plain form leaves the branch name to
  // git's default. The reason reported in the end is the one from this second attempt.
  auto retry = run_git(folder, {"init"});
  if (!retry) return {GitInitKind::Failed, fmt::format("git init (retry) failed to start: {}", retry.error())};
  if (retry->success()) return {GitInitKind::Initialized, {}};
  return {GitInitKind::Failed, fmt::format("git init: {}", trimmed_err(*retry))};
}

std::string commit_initial_project_state(const std::string& folder, const GitInitOutcome& outcome) {
  // Only a repository made by git_init_new_project goes on to add and commit. For Skipped the
  // folder lies inside the parent's repository, and the commit would land there.
  switch (outcome.kind) {
    case GitInitKind::Skipped:
      return git_init_note_skipped();
    case GitInitKind::Failed:
      return git_init_note_failed(outcome.reason);
    case GitInitKind::Initialized:
      break;
  }
  auto add = run_git(folder, {"add", "-A"});
  if (!add) return git_init_note_commit_failed(fmt::format("git add failed to start: {}", add.error()));
  if (!add->success()) return git_init_note_commit_failed(fmt::format("git add: {}", trimmed_err(*add)));
  // The "-c" options set the name and address for this commit alone, so it works without a
  // configured git identity and changes no configuration.
  auto commit = run_git(folder, {"-c", fmt::format("user.name={}", AGENT_NAME), "-c",
                                 fmt::format("user.email={}", AGENT_EMAIL), "commit", "-m",
                                 INITIAL_COMMIT_MESSAGE});
  if (!commit) {
    return git_init_note_commit_failed(fmt::format("git commit failed to start: {}", commit.error()));
  }
  if (!commit->success()) {
    return git_init_note_commit_failed(fmt::format("git commit: {}", trimmed_err(*commit)));
  }
  return git_init_note_committed();
}

// ---- registration ----------------------------------------------------------------------------

Result<ProjectEntry> project_register(const AppHandle& app, const std::string& path) {
  auto registry = app.try_state<ProjectRegistry>();
  if (!registry) return err("project_register: state `ProjectRegistry` is not managed");
  // The registry is required but the brain services are not: without them the project is still
  // registered, only without a brain.
  auto brain = app.try_state<RegistrationBrainServices>();

  if (!is_folder_following_links(path)) return errf("project_register: '{}' is not a directory", excerpt(path));
  // Links are resolved first, so a link "/tmp/x" to "/srv/app" registers as "/srv/app" and shares
  // the id of the direct path.
  auto canonical = canonicalize(path);
  if (!canonical) return errf("project_register: canonicalize failed: {}", canonical.error());
  const std::string root = *canonical;
  // A filesystem root or the home folder as a whole is never a project: the
  // file commands would then reach everything below it.
  if (root == "/") {
    return errf("project_register: '{}' is a filesystem root, which cannot be a project", excerpt(path));
  }
  if (auto home = canonical_home(); home && *home == root) {
    return errf("project_register: '{}' is the home folder, which cannot be a project", excerpt(path));
  }
  const std::string id = project_id_for_root(root);

  ensure_project_gitignore_excludes_scaffolding(root);

  std::optional<std::string> brain_path;
  if (brain && brain->resolve_brain_path) brain_path = brain->resolve_brain_path(root);
  // The project's own brain folder came with the repository: when
  // ".vornbrain" or ".vornbrain/brain" is a link, the brain is not set up,
  // opened or indexed there (its files would land wherever the link points).
  bool brain_through_link = false;
  // The link test applies only to the project's own brain folder; a brain resolved to another
  // place skips it.
  if (brain_path && *brain_path == root + "/.vornbrain/brain") {
    for (const char* rel : {"/.vornbrain", "/.vornbrain/brain"}) {
      struct stat st {};
      // lstat looks at the link itself, where stat would follow it and report the target. A path
      // that does not exist yet is no link.
      if (::lstat((root + rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) brain_through_link = true;
    }
  }
  if (brain_through_link) {
    VLOG_WARN(LOG_TARGET,
              "project_register: the project's brain folder {} is reached through a symbolic link \u2014 it is "
              "neither set up nor indexed",
              *brain_path);
    // Without a path the steps below neither set up nor open the brain. The flag is kept
    // separately, because indexing takes the root and would otherwise still start.
    brain_path.reset();
  }

  bool is_new = false;
  {
    auto l = registry->inner.lock();
    if (!l) return errf("project_register: registry lock failed: {}", l.error());
    std::size_t before = (*l)->open.size();
    registry_upsert(**l, RegistryEntry{id, root, std::nullopt});
    // registry_upsert does not tell whether it added anything, so the sizes do: 2 to 3 entries
    // means new, 2 to 2 means already registered. Both are read under one lock, so no other change
    // is counted.
    is_new = (*l)->open.size() > before;
  }

  // Initialising a new brain runs the engine script (about a second): the
  // steps go to the background when the brain service offers it.
  auto steps = [app, registry, brain, id, root, brain_path, brain_through_link] {
    // brain_path is set only through the brain services, so a path here implies that the pointer
    // is not null.
    if (brain_path && brain->init_brain) brain->init_brain(*brain_path);
    // Starting as an error lets a missing service or path take the same branch as a failed
    // opening.
    Result<std::string> opened = err("the brain service is not available");
    if (brain_path && brain->open_on_sidecar) opened = brain->open_on_sidecar(*brain_path);
    if (!opened) {
      VLOG_DEBUG(LOG_TARGET, "project_register: /brains/open not available yet for '{}': {}", root, opened.error());
    } else if (auto l = registry->inner.lock()) {
      // The entry is searched again by id because the list may have changed since the steps were
      // queued. If the project was closed meanwhile, nothing matches and the brain id is dropped.
      for (auto& e : (*l)->open) {
        if (e.id == id) {
          e.brain_id = *opened;
          break;
        }
      }
    }
    if (brain && brain->start_auto_index && !brain_through_link) brain->start_auto_index(app, root);
  };
  // Must run without the registry lock, which the steps take themselves. In the background case
  // the reply may still lack the brain id; in the direct case the steps are done before it is
  // built.
  if (brain && brain->run_in_background) {
    brain->run_in_background(std::move(steps));
  } else {
    steps();
  }

  ProjectEntry reply;
  {
    auto l = registry->inner.lock();
    if (!l) return errf("project_register: registry lock failed: {}", l.error());
    const RegistryEntry* found = nullptr;
    for (const auto& e : (*l)->open) {
      if (e.id == id) {
        found = &e;
        break;
      }
    }
    // Possible when another command closes the project between the two locked sections.
    if (!found) return err("project_register: entry vanished immediately after registration");
    reply = project_entry_view(*found, (*l)->active_id);
  }

  persist_registry_snapshot(app, *registry);

  // A repeated registration is saved again but not journalled again.
  if (is_new) {
    journal_project_event(app, id, "project.registered", json{{"root", root}});
    VLOG_INFO(LOG_TARGET, "project_register: registered '{}' ({})", root, id);
  }
  return reply;
}

// ---- creation -------------------------------------------------------------------------------

namespace {

// The pieces of a path split at "/"; empty pieces are kept.
std::vector<std::string_view> pieces(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    // "/a//b" gives "", "a", "" and "b"; the empty pieces mark the leading and the doubled slash.
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The path without its last name ("/a/b/" -> "/a", "/a" -> "/").
std::string parent_of(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return {};
  // "/a//b/" is first trimmed to "/a//b", cut to "/a/" and trimmed again to "/a". For "/a" the cut
  // leaves nothing, which stands for "/".
  std::string_view parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return "/";
  return std::string(parent);
}

}  // namespace

Result<ProjectEntry> project_create(const AppHandle& app, const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return errf("project_create: '{}' is not an absolute path", excerpt(path));
  }
  if (path.size() >= 4 && (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\"))) {
    return errf(
        "project_create: '{}' uses a Windows verbatim/device path prefix, which is not supported as a "
        "project root",
        excerpt(path));
  }
  bool has_name = false;
  // Whole pieces are compared, so a name such as "a..b" is accepted. A path like "///" has only
  // empty pieces and fails the name test after the loop.
  for (auto piece : pieces(path)) {
    if (piece == ".") {
      return errf("project_create: '{}' contains a '.' component, which is not allowed", excerpt(path));
    }
    if (piece == "..") {
      return errf("project_create: '{}' contains a '..' component, which is not allowed", excerpt(path));
    }
    if (!piece.empty()) has_name = true;
  }
  if (!has_name) {
    return errf("project_create: '{}' is a bare drive/share root, not a project directory", excerpt(path));
  }
  // A folder that already exists is only registered: no git step is run and the reply has no git
  // note.
  if (is_folder_following_links(path)) return project_register(app, path);
  if (path_exists(path)) return errf("project_create: '{}' already exists and is not a directory", excerpt(path));
  std::string parent = parent_of(path);
  if (parent.empty()) return errf("project_create: '{}' has no parent directory", excerpt(path));
  if (!is_folder_following_links(parent)) {
    return errf("project_create: parent directory '{}' does not exist — create it first", excerpt(parent));
  }
  // Creates the last level only, the parent having been checked above. If something has taken the
  // name since that check, mkdir fails and the error is returned.
  if (::mkdir(path.c_str(), 0777) != 0) {
    return errf("project_create: failed to create directory '{}': {}", excerpt(path), std::strerror(errno));
  }
  // The order matters: the repository is set up first, registration then adjusts the .gitignore,
  // and the commit comes last so that it includes that file.
  GitInitOutcome outcome = git_init_new_project(path, parent);
  auto entry = project_register(app, path);
  if (!entry) return err(entry.error());
  entry->git_init_note = commit_initial_project_state(path, outcome);
  return entry;
}

Result<void> set_project(const AppHandle& app, const std::string& path) {
  // Registering first gives project_set_active an id that is in the registry. For a project
  // already open this returns the stored entry, so the call is then a plain switch.
  auto entry = project_register(app, path);
  if (!entry) return err(entry.error());
  return project_set_active(app, entry->id);
}

}  // namespace vorn::commands::brain::config
