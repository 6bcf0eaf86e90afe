/*
 * Checks that a path lies inside a registered project root and reports success or a refusal text,
 * without handing back a resolved path. The roots are copied out of the registry first, then
 * check_root is asked about them in order until one accepts. It compares the realpath form of root
 * and path; when the path does not exist, resolve_missing works out where it would be from the
 * nearest ancestor that does. Nothing is kept between calls, so each check sees the file system as
 * it is at that moment.
 */
#include "ipc/project_root_guard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/process/process.hpp"

namespace vorn::paths {

namespace {

// `path` is meaningful only while `error` is 0; the failing returns leave it empty.
struct Canonical {
  std::string path;
  int error = 0;  // errno when it failed
};

Canonical canonicalize(const std::string& path) {
  if (path.empty()) return {{}, ENOENT};
  // Given a null buffer, realpath allocates the result with malloc, hence the release through
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return {{}, errno};
  return {resolved.get(), 0};
}

// Empty pieces are dropped, so "/a//b/" gives "a" and "b", and "/" gives no parts at all.
std::vector<std::string> split_slash(std::string_view s) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= s.size()) {
    size_t end = s.find('/', i);
    if (end == std::string_view::npos) end = s.size();
    if (end > i) parts.emplace_back(s.substr(i, end - i));
    i = end + 1;
  }
  return parts;
}

bool has_dotdot(std::string_view path) {
  for (const auto& part : split_slash(path))
    if (part == "..") return true;
  return false;
}

// The prefix ends in "/" so that root "/w/proj" does not take in "/w/project2"; the root itself,
// which lacks that slash, is matched by `key`.
struct RootForm {
  std::string key;     // the canonical root
  std::string prefix;  // the key with a final "/"
  bool contains(std::string_view p) const { return p == key || p.substr(0, prefix.size()) == prefix; }
};

// Where a path that does not exist would be: the canonical form of its
// nearest existing ancestor joined with the missing rest. Fails with the
// errno that stops the walk, or ENOENT when the rest cannot be trusted
// ("." or ".." in it, or a dangling link at its start).
Canonical resolve_missing(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty()) return {{}, ENOENT};
  if (absolute.front() != '/') {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return {{}, errno};
    absolute = std::string(cwd.get()) + "/" + absolute;
  }
  std::vector<std::string> parts = split_slash(absolute);
  std::vector<std::string> rest;
  // Each turn moves the last name from `parts` to the front of `rest` and tries what remains. For
  // "/w/proj/new/x" with only "/w/proj" there, "/w/proj/new" fails, then "/w/proj" resolves, and
  // the rest "new", "x" is joined to it.
  while (!parts.empty()) {
    rest.insert(rest.begin(), parts.back());
    parts.pop_back();
    std::string ancestor = "/";
    for (size_t i = 0; i < parts.size(); ++i) ancestor += (i ? "/" : "") + parts[i];
    Canonical c = canonicalize(ancestor);
    // Only a missing ancestor lets the walk climb on; a link loop or a denied permission ends it
    // with that errno.
    if (c.error == ENOENT) continue;
    if (c.error != 0) return c;
    // The rest is joined as plain text, so a ".." in it could lead out of the root after the
    // comparison had passed.
    for (const auto& r : rest)
      if (r == "." || r == "..") return {{}, ENOENT};
    // An ancestor of "/" becomes empty here, so the join gives "/x" and not "//x".
    std::string base = c.path == "/" ? "" : c.path;
    struct stat st{};
    // lstat does not follow links, so it finds an entry that realpath reported as missing because
    // its target is gone.
    if (::lstat((base + "/" + rest.front()).c_str(), &st) == 0) return {{}, ENOENT};  // a dangling link
    std::string out = base;
    for (const auto& r : rest) out += "/" + r;
    return {out, 0};
  }
  return {{}, ENOENT};
}

// The decision for one root: empty on acceptance, else this root's error.
std::optional<std::string> check_root(std::string_view given, const std::string& root) {
  if (root.empty()) return std::string("no project root set — git operation denied");
  Canonical canon_root = canonicalize(root);
  if (canon_root.error) {
    return fmt::format("project root canonicalize failed: {}", os_error_text(canon_root.error));
  }
  // A root of "/" already ends in the slash; adding another would give the prefix "//", which no
  // canonical path below it matches.
  RootForm form{canon_root.path, canon_root.path.back() == '/' ? canon_root.path : canon_root.path + "/"};
  const std::string path(given);
  // Affects the wording of a refusal only, never whether the path is accepted.
  const bool textually_inside = !has_dotdot(path) && form.contains(path);

  Canonical canon = canonicalize(path);
  if (canon.error == 0) {
    if (form.contains(canon.path)) return std::nullopt;
    if (textually_inside) {
      return fmt::format("access denied: path '{}' resolves outside project root '{}'", path, form.key);
    }
    return fmt::format("access denied: path '{}' is outside project root '{}'", canon.path, form.key);
  }
  if (canon.error == ENOENT) {
    Canonical would_be = resolve_missing(path);
    if (would_be.error == 0) {
      if (form.contains(would_be.path)) return std::nullopt;
      if (textually_inside) {
        return fmt::format("access denied: path '{}' resolves outside project root '{}'", path, form.key);
      }
    } else {
      // The errno that ended the walk replaces the first ENOENT, so the final text names the real
      // obstacle. When the walk succeeded but led outside, ENOENT stays and the path is reported
      // as missing.
      canon.error = would_be.error;
    }
  }
  return fmt::format("path canonicalize failed for '{}': {}", path, os_error_text(canon.error));
}

}  // namespace

Result<void> ensure_path_in_project_roots(std::string_view path, const std::vector<std::string>& roots) {
  if (roots.empty()) return err("no project roots registered — git operation denied");
  std::string last_error;
  for (const auto& root : roots) {
    auto refusal = check_root(path, root);
    // One accepting root is enough; refusals from the roots before it are dropped.
    if (!refusal) return {};
    last_error = std::move(*refusal);
  }
  return errf("access denied: '{}' is outside every registered project root ({} checked) — last error: {}",
              path, roots.size(), last_error);
}

Result<std::vector<std::string>> registered_project_roots(ProjectRegistry& registry) {
  auto lock = registry.inner.lock();
  if (!lock) return errf("project registry lock failed: {}", lock.error());
  std::vector<std::string> roots;
  roots.reserve((*lock)->open.size());
  // The texts are copied, so the answer stays valid after the lock ends with this function.
  for (const auto& entry : (*lock)->open) roots.push_back(entry.root);
  return roots;
}

Result<void> ensure_path_in_registered_projects(std::string_view path, ProjectRegistry& registry) {
  auto roots = registered_project_roots(registry);  // the lock is released here
  if (!roots) return err(roots.error());
  return ensure_path_in_project_roots(path, *roots);
}

}  // namespace vorn::paths
