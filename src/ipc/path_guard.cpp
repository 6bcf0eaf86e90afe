/*
 * Decides whether a path lies inside the root of an open project, and answers either its resolved
 * form or a refusal text. guard_path copies the roots out of the registry and passes them to
 * check_roots, which resolves the path once and then asks check_root about each root until one
 * accepts. check_root has live_root confirm the root itself before it weighs the resolution
 * against the PathUse. Commands that change files enter through guard_path_for_change, which goes
 * over the roots a second time to turn down git's own data. The registry's lock is not held while
 * the file system is consulted.
 */
#include "ipc/path_guard.hpp"

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/core.h>

#include "base/canonical_path.hpp"
#include "base/text/debug_quoted.hpp"
#include "platform/process/process.hpp"

namespace vorn::ipc {

namespace {

std::string error_text(int e, PathUse use) {
  return use == PathUse::Git ? os_error_text(e) : std::string(std::strerror(e));
}

// Compares whole names, so "a/..b" does not count while "a/.." does. After a final "/" pos equals
// size(), which substr still accepts and answers with an empty piece.
bool has_dotdot(std::string_view path) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    auto piece = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (piece == "..") return true;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return false;
}

// Stops at one character so that "/" stays "/" instead of becoming empty.
std::string without_final_slashes(std::string_view path) {
  std::string out(path);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string nul_shown(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

// The canonical form of a registered root, or this root's refusal.
Result<std::string> live_root(const std::string& root, PathUse use) {
  if (root.empty()) {
    return err(use == PathUse::Git ? std::string("no project root set — git operation denied")
                                   : std::string(FILE_NO_ROOTS_TEXT));
  }
  auto canonical = canonical_path(root);
  if (!canonical) return errf("project root canonicalize failed: {}", error_text(canonical.error(), use));
  // Comparing the whole text catches a link at any level: with "/w/proj" registered and "/w" now a
  // link to "/v", the canonical form is "/v/proj" and the root refuses.
  if (*canonical != without_final_slashes(root)) {
    return errf("project root '{}' is no longer the folder that was registered: it now resolves to '{}'", root,
                *canonical);
  }
  return std::move(*canonical);
}

using Resolution = std::expected<ResolvedPath, ResolveFailure>;

// The decision for one root: the resolved path, or this root's refusal.
Result<std::string> check_root(const std::string& path, const Resolution& resolved, const std::string& root,
                               PathUse use) {
  // The root is judged before the path's own resolution, so a root that has gone bad is named as
  // the cause even when the path failed to resolve too.
  auto key = live_root(root, use);
  if (!key) return err(key.error());
  // Chooses between refusal texts only; it grants nothing. Paths with ".." are left out because
  // "/w/proj/../x" begins like a path inside "/w/proj" without being one.
  const bool textually_inside = !has_dotdot(path) && path_within(without_final_slashes(path), *key);

  if (!resolved) {
    if (resolved.error().kind == ResolveFailure::Kind::NoExistingAncestor && use == PathUse::NewFile) {
      return errf("invalid path: no existing ancestor found for '{}'", excerpt(path));
    }
    return errf("path canonicalize failed for '{}': {}", excerpt(path), error_text(resolved.error().error, use));
  }
  // Must come before the containment test below, which would accept a dangling link placed inside
  // the root. The other uses fall through with the link's own place.
  if (resolved->state == ResolvedPath::State::DanglingLink && use == PathUse::Git) {
    return errf("path canonicalize failed for '{}': {}", excerpt(path), error_text(ENOENT, use));
  }
  // Names past what the system resolves are not checked for links: git
  // would follow them, the file commands never do.
  if (resolved->state == ResolvedPath::State::TooLong && use == PathUse::Git) {
    return errf("path canonicalize failed for '{}': {}", excerpt(path), error_text(ENAMETOOLONG, use));
  }
  // Answers the resolved path, not the text given, since callers act on this result.
  if (path_within(resolved->path, *key)) return resolved->path;

  if (resolved->state == ResolvedPath::State::Existing) {
    if (textually_inside) return errf("access denied: path '{}' resolves outside project root '{}'", excerpt(path), *key);
    return errf("access denied: path '{}' is outside project root '{}'", excerpt(resolved->path), *key);
  }
  // Not there yet, and it would be outside.
  if (use == PathUse::NewFile) return errf("access denied: path '{}' is outside project root '{}'", excerpt(path), *key);
  if (textually_inside) return errf("access denied: path '{}' resolves outside project root '{}'", excerpt(path), *key);
  // Left for Git and File when the path is not there and does not look inside either: it is
  // reported as missing rather than as outside.
  return errf("path canonicalize failed for '{}': {}", excerpt(path), error_text(ENOENT, use));
}

Result<std::string> check_roots(std::string_view given, const std::vector<std::string>& roots, PathUse use) {
  if (has_nul(given)) return errf("invalid path: '{}' contains a NUL character", excerpt(nul_shown(given)));
  if (roots.empty()) return err(use == PathUse::Git ? GIT_NO_ROOTS_TEXT : FILE_NO_ROOTS_TEXT);
  const std::string path(given);
  // Resolved once, ahead of the loop, so every root judges the same answer even if the file system
  // changes meanwhile.
  const Resolution resolved = resolve_path(path);
  std::string last_error;
  for (const auto& root : roots) {
    auto r = check_root(path, resolved, root, use);
    if (r) return r;
    // Each refusal replaces the one before; with three roots the final text carries the third
    // root's reason and the count 3.
    last_error = std::move(r.error());
  }
  return errf("access denied: '{}' is outside every registered project root ({} checked) — last error: {}", excerpt(path),
              roots.size(), last_error);
}

// Expects `resolved` to lie within `root` and cuts the root off by length, so a ".git" in the
// root's own path does not count. For "/w/proj/.git/config" under "/w/proj" the rest is
// "/.git/config", which matches; ".gitignore" does not, as whole names are compared.
bool names_git_data(std::string_view resolved, std::string_view root) {
  std::string_view below = resolved.substr(std::min(root.size(), resolved.size()));
  std::size_t pos = 0;
  while (pos <= below.size()) {
    auto slash = below.find('/', pos);
    auto piece = below.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (piece == ".git") return true;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return false;
}

}  // namespace

Result<std::string> guard_path_in_roots(std::string_view path, const std::vector<std::string>& roots, PathUse use) {
  return check_roots(path, roots, use);
}

Result<std::vector<std::string>> registered_project_roots(ProjectRegistry& registry) {
  auto lock = registry.inner.lock();
  if (!lock) return errf("project registry lock failed: {}", lock.error());
  std::vector<std::string> roots;
  roots.reserve((*lock)->open.size());
  for (const auto& entry : (*lock)->open) roots.push_back(entry.root);
  return roots;
}

Result<std::string> live_project_root(const std::string& registered) { return live_root(registered, PathUse::File); }

Result<std::string> guard_path(std::string_view path, ProjectRegistry& registry, PathUse use) {
  // check_roots makes the same test, but here it precedes the lock, so a NUL is reported even when
  // the registry cannot be read.
  if (has_nul(path)) return errf("invalid path: '{}' contains a NUL character", excerpt(nul_shown(path)));
  auto roots = registered_project_roots(registry);  // the lock is released here
  if (!roots) return err(roots.error());
  return guard_path_in_roots(path, *roots, use);
}

Result<void> ensure_not_git_data(const std::string& resolved, ProjectRegistry& registry) {
  auto roots = registered_project_roots(registry);
  if (!roots) return err(roots.error());
  // Goes through all the roots, not just the one that accepted the path: with nested projects an
  // outer root may see a ".git" that lies above the inner one. A root that is no longer live is
  // passed over and refuses nothing here.
  for (const auto& registered : *roots) {
    auto root = live_root(registered, PathUse::File);
    if (root && path_within(resolved, *root) && names_git_data(resolved, *root)) {
      return errf(
          "access denied: path '{}' is inside a repository's .git — file commands may read it but not change it",
          excerpt(resolved));
    }
  }
  return {};
}

Result<std::string> guard_path_for_change(std::string_view path, ProjectRegistry& registry, PathUse use) {
  auto resolved = guard_path(path, registry, use);
  if (!resolved) return err(resolved.error());
  // Runs on the resolved path, so a link with a harmless name that leads into ".git" is refused as
  // well.
  if (auto ok = ensure_not_git_data(*resolved, registry); !ok) return err(ok.error());
  return resolved;
}

}  // namespace vorn::ipc
