#include "commands/git/worktree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "commands/git/guard.hpp"
#include "commands/git/runner.hpp"
#include "commands/git/text.hpp"
#include "base/path_status.hpp"
#include "base/text/debug_quoted.hpp"
#include "base/text/utf8.hpp"
#include "platform/process/process.hpp"
#include "base/text/unicode_class.hpp"

namespace vorn::commands::git {
namespace {

constexpr int ADD_ATTEMPTS = 5;
constexpr std::chrono::milliseconds ADD_BACKOFF_STEP{250};
constexpr std::array<std::string_view, 4> LOCK_MARKERS = {"index.lock", "Unable to create", "another git process",
                                                          "lock file"};
constexpr std::array<std::string_view, 2> FALLBACK_MARKERS = {"Filename too long", "Could not reset index"};
// Paths handed to one "update-index" run when the index of a worktree made
// without checkout is marked.
constexpr std::size_t UPDATE_INDEX_CHUNK = 500;

bool contains_any(std::string_view text, const auto& markers) {
  for (auto m : markers) {
    if (text.find(m) != std::string_view::npos) return true;
  }
  return false;
}

std::string join_component(std::string base, std::string_view part) {
  if (!base.empty() && base.back() != '/') base += '/';
  base += part;
  return base;
}

// A worktree made without checkout has no index: every file of HEAD would
// count as deleted, and a later merge would commit that. Read HEAD into the
// index and mark every entry skip-worktree, so the files that were never
// written count as unchanged.
Result<void> adopt_head_index(const std::string& worktree_abs) {
  auto read = run_git(worktree_abs, {"read-tree", "HEAD"});
  if (!read) return err(read.error());
  if (!read->success()) return err(trim_ws(read->err));
  auto listed = run_git(worktree_abs, {"ls-files", "-z"});
  if (!listed) return err(listed.error());
  if (!listed->success()) return err(trim_ws(listed->err));
  std::vector<std::string> paths;
  std::string_view rest = listed->out;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    auto one = rest.substr(0, nul);
    if (!one.empty()) paths.emplace_back(one);
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  for (std::size_t at = 0; at < paths.size(); at += UPDATE_INDEX_CHUNK) {
    std::vector<std::string> args = {"update-index", "--skip-worktree", "--"};
    for (std::size_t k = at; k < paths.size() && k < at + UPDATE_INDEX_CHUNK; ++k) args.push_back(paths[k]);
    auto marked = run_git(worktree_abs, std::move(args));
    if (!marked) return err(marked.error());
    if (!marked->success()) return err(trim_ws(marked->err));
  }
  return {};
}

// True when git is sure to find a repository for `folder` without asking it:
// a ".git" folder in `folder` or one of its parents on the same file system,
// owned by this user as is the folder holding it, with a HEAD that names a
// ref or a commit and with objects and refs folders. Anything else (a ".git"
// file of a linked worktree or submodule, a bare repository, another owner,
// a variable that changes git's discovery) is left to git itself.
bool plainly_in_repository(const std::string& folder) {
  const auto overlay = platform::child_env_overlay();
  for (std::string_view var : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
                               "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM"}) {
    if (std::getenv(std::string(var).c_str()) != nullptr) return false;
    for (const auto& [key, value] : overlay) {
      if (key == var) return false;
    }
  }
  const uid_t me = ::geteuid();
  std::filesystem::path dir(folder);
  struct stat start{};
  if (!dir.is_absolute() || ::stat(dir.c_str(), &start) != 0) return false;
  while (true) {
    struct stat here{};
    if (::stat(dir.c_str(), &here) != 0 || here.st_dev != start.st_dev) return false;
    const auto dot_git = dir / ".git";
    struct stat git{};
    if (::lstat(dot_git.c_str(), &git) == 0) {
      if (!S_ISDIR(git.st_mode) || git.st_uid != me || here.st_uid != me) return false;
      struct stat sub{};
      if (::stat((dot_git / "objects").c_str(), &sub) != 0 || !S_ISDIR(sub.st_mode)) return false;
      if (::stat((dot_git / "refs").c_str(), &sub) != 0 || !S_ISDIR(sub.st_mode)) return false;
      std::ifstream head_file(dot_git / "HEAD");
      std::string head;
      if (!std::getline(head_file, head)) return false;
      if (head.starts_with("ref: refs/")) return true;
      return head.size() >= 40 &&
             head.find_first_not_of("0123456789abcdef") == std::string::npos;
    }
    if (!dir.has_relative_path()) return false;
    dir = dir.parent_path();
  }
}

// Does a revision check of `name` ("{name}^{commit}" must resolve) after
// checking that it is a plain branch name. Answers whether it resolves; the
// error is a start failure.
Result<bool> resolves_to_commit(const std::string& repo, const std::string& name) {
  if (!is_plain_branch_name(name)) return false;
  auto run = run_git(repo, {"rev-parse", "--verify", "--quiet", "--end-of-options", fmt::format("{}^{{commit}}", name)});
  if (!run) return err(run.error());
  return run->success();
}

}  // namespace

std::string worktree_dir_name(std::string_view branch) {
  std::string text = utf8_lossy(branch);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = utf8_next_code_point(text, i);
    if (c == U'_' || is_unicode_letter_or_number(c)) {
      out.append(text, start, i - start);
    } else {
      out += '-';
    }
  }
  return out;
}

std::string mission_worktrees_parent(const std::string& repo_path) {
  return join_component(join_component(repo_path, ".vorn"), "worktrees");
}

std::string mission_worktree_folder(const std::string& repo_path, std::string_view branch) {
  return join_component(mission_worktrees_parent(repo_path), worktree_dir_name(branch));
}

std::string mission_worktree_relative(std::string_view branch) {
  return ".vorn/worktrees/" + worktree_dir_name(branch);
}

bool is_worktree_add_retryable(std::string_view stderr_text) {
  return contains_any(stderr_text, LOCK_MARKERS) || contains_any(stderr_text, FALLBACK_MARKERS);
}

namespace {

// One component of a ref name, between slashes: not empty, not beginning with
// ".", not ending in ".lock", no "..", no "@{", no control character, space or
// any of ~ ^ : ? * [ \.
bool is_ref_component(std::string_view part) {
  if (part.empty() || part.front() == '.' || part.ends_with(".lock")) return false;
  char last = '\0';
  for (char ch : part) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f) return false;
    switch (ch) {
      case ' ':
      case '~':
      case '^':
      case ':':
      case '?':
      case '*':
      case '[':
      case '\\':
        return false;
      case '.':
        if (last == '.') return false;
        break;
      case '{':
        if (last == '@') return false;
        break;
      default:
        break;
    }
    last = ch;
  }
  return true;
}

}  // namespace

bool is_plain_branch_name(std::string_view name) {
  if (name.empty() || name.front() == '-' || name == "HEAD" || name.back() == '.') return false;
  std::string_view rest = name;
  while (true) {
    const auto slash = rest.find('/');
    if (!is_ref_component(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

Result<void> merge_dependency_branches(const std::string& worktree_abs, const std::string& repo_path,
                                       const std::string& worktree_rel,
                                       const std::optional<std::vector<std::string>>& merge_branches) {
  if (!merge_branches) return {};
  for (const auto& entry : *merge_branches) {
    auto merged = run_git(worktree_abs, {"merge", "--no-edit", "--end-of-options", entry});
    if (!merged) return errf("agent_create_worktree: git merge '{}' failed: {}", excerpt(entry), merged.error());
    if (!merged->success()) {
      (void)run_git(worktree_abs, {"merge", "--abort"});
      (void)run_git(repo_path, {"worktree", "remove", "--force", worktree_rel});
      return errf(
          "agent_create_worktree: merging dependency branch '{}' produced a conflict — refusing to start the "
          "mission on a broken merge: {}",
          excerpt(entry), trim_ws(merged->err));
    }
  }
  return {};
}

Result<std::string> agent_create_worktree(ProjectRegistry& registry, const std::string& repo_path,
                                          const std::string& branch, const std::optional<std::string>& base_branch,
                                          const std::optional<std::vector<std::string>>& merge_branches,
                                          const Clock& clock) {
  auto guarded = guard_repo(repo_path, registry);
  if (!guarded) return err(guarded.error());
  const std::string& repo = *guarded;

  if (!plainly_in_repository(repo)) {
    auto is_repo = run_git(repo, {"rev-parse", "--git-dir"});
    if (!is_repo) return errf("agent_create_worktree: git check failed: {}", is_repo.error());
    if (!is_repo->success()) return errf("agent_create_worktree: '{}' is not a git repository", repo_path);
  }

  if (!is_plain_branch_name(branch)) return errf("agent_create_worktree: '{}' is not a valid branch name", excerpt(branch));

  if (base_branch) {
    auto found = resolves_to_commit(repo, *base_branch);
    if (!found) return errf("agent_create_worktree: base branch check failed: {}", found.error());
    if (!*found) {
      return errf(
          "agent_create_worktree: base branch '{}' does not exist in '{}' — refusing to silently fall back to HEAD",
          excerpt(*base_branch), repo_path);
    }
  }
  if (merge_branches) {
    for (const auto& entry : *merge_branches) {
      auto found = resolves_to_commit(repo, entry);
      if (!found) return errf("agent_create_worktree: merge branch check failed: {}", found.error());
      if (!*found) {
        return errf(
            "agent_create_worktree: merge branch '{}' does not exist in '{}' — refusing to silently drop it from "
            "the fan-in merge",
            excerpt(entry), repo_path);
      }
    }
  }

  const std::string worktree_abs = mission_worktree_folder(repo, branch);
  const std::string worktree_rel = mission_worktree_relative(branch);
  const std::string parent = mission_worktrees_parent(repo);

  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    return errf("agent_create_worktree: create_dir_all failed for '{}': {}", parent,
                os_error_text(ec.value()));
  }
  // Another mission's worktree (the same branch again, or a branch whose name
  // maps to the same folder) is never handed out a second time.
  const std::string dot_git = join_component(worktree_abs, ".git");
  if (entry_exists_no_follow(dot_git)) {
    return errf("agent_create_worktree: '{}' already holds a worktree — refusing to hand it to a second mission",
                excerpt(worktree_abs));
  }

  std::vector<std::string> add_args = {"worktree", "add", "-b", branch, worktree_rel};
  if (base_branch) add_args.push_back(*base_branch);

  std::string last_error;
  bool created = false;
  for (int attempt = 0; attempt < ADD_ATTEMPTS; ++attempt) {
    if (attempt > 0) clock.sleep(ADD_BACKOFF_STEP * attempt);
    auto added = run_git(repo, add_args);
    if (!added) return errf("agent_create_worktree: git worktree add failed: {}", added.error());
    if (added->success()) {
      created = true;
      break;
    }
    last_error = added->err;
    if (entry_exists_no_follow(dot_git)) {
      created = true;
      break;
    }
    if (!contains_any(last_error, LOCK_MARKERS)) break;
  }

  if (!created) {
    if (!(is_worktree_add_retryable(last_error) && contains_any(last_error, FALLBACK_MARKERS))) {
      return errf("agent_create_worktree: git worktree add error: {}", trim_ws(last_error));
    }
    (void)run_git(repo, {"worktree", "remove", "--force", worktree_rel});
    // git creates the branch before it checks out the files, so a checkout
    // that failed leaves the new branch behind, and "-b" would refuse it. The
    // branch cannot have existed before: "worktree add -b" would then have
    // failed on that alone, without a long-path marker.
    (void)run_git(repo, {"branch", "-D", "--", branch});
    std::vector<std::string> bare = {"worktree", "add", "--no-checkout", "-b", branch, worktree_rel};
    if (base_branch) bare.push_back(*base_branch);
    auto added = run_git(repo, bare);
    if (!added) return errf("agent_create_worktree: git worktree add (no-checkout) failed: {}", added.error());
    if (!added->success()) return errf("agent_create_worktree: git worktree add error: {}", trim_ws(added->err));
    if (auto adopted = adopt_head_index(worktree_abs); !adopted) {
      (void)run_git(repo, {"worktree", "remove", "--force", worktree_rel});
      return errf("agent_create_worktree: reading HEAD into the index of '{}' failed: {}", excerpt(worktree_abs),
                  adopted.error());
    }
  }

  if (auto merged = merge_dependency_branches(worktree_abs, repo, worktree_rel, merge_branches); !merged) {
    return err(merged.error());
  }
  return worktree_abs;
}

}  // namespace vorn::commands::git
