/*
 * Decides whether a requested path lies inside a registered project root, and answers the path to
 * work on or an error text. The two guard functions fetch the registered roots and hand them to
 * the any-root checks, which try the roots in order through a single-root check until one accepts.
 * A target that exists is resolved as a whole; one that does not is split into its nearest
 * existing ancestor, which is resolved and tested, and the missing names, which are added back
 * afterwards. No state is kept between calls, so roots and links are resolved anew each time.
 */
#include "commands/fs/path_guard.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/core.h>

#include "ipc/project_root_guard.hpp"

namespace vorn::commands::fs {

namespace {

// With a null buffer realpath allocates its answer, so it is copied into the string and then
// freed. It follows links and needs the whole path to exist; a missing last name therefore fails
// with the errno text.
Result<std::string> canonicalize(const std::string& path) {
  if (path.empty()) return err(std::strerror(ENOENT));
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return err(std::strerror(errno));
  std::string out = resolved;
  std::free(resolved);
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Empty pieces are dropped, so "/a//b/" gives "a" and "b". The views point into the caller's text
// and must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    auto piece = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!piece.empty()) out.push_back(piece);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

// Compares whole pieces, so a name such as "a..b" does not count as a parent step.
bool has_parent_component(std::string_view path) {
  for (auto c : components(path))
    if (c == "..") return true;
  return false;
}

// The textual test: equal to the root, or below it.
bool textually_inside(std::string_view path, std::string_view root) {
  if (path == root) return true;
  std::string rs(root);
  // The slash keeps siblings out: with root "/home/app", "/home/app2" would pass a bare prefix
  // test but does not start with "/home/app/". The root "/" already ends in one and gets no
  // second.
  if (rs.empty() || rs.back() != '/') rs += '/';
  return path.starts_with(rs);
}

// Final component (none for a root, an empty text, or a path ending in "..");
// "." pieces and trailing slashes are not components.
std::optional<std::string> final_component(const std::string& path) {
  std::vector<std::string_view> comps;
  for (auto c : components(path))
    if (c != ".") comps.push_back(c);
  if (comps.empty() || comps.back() == "..") return std::nullopt;
  return std::string(comps.back());
}

// The path without its final component; nullopt when there is none.
std::optional<std::string> parent_path(const std::string& path) {
  std::string p = path;
  // Drop trailing slashes and "." pieces, then the last name.
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == "/" || p.empty()) return std::nullopt;
    auto slash = p.rfind('/');
    std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    std::string rest = slash == std::string::npos ? std::string() : p.substr(0, slash);
    // A "." piece is no name, so it is shed and the loop goes on: "a/b/." becomes "a/b" and then
    // answers "a".
    if (last == ".") {
      if (slash == std::string::npos) return std::nullopt;
      p = rest.empty() ? "/" : rest;
      continue;
    }
    // A lone relative name has an empty parent. As an empty path never counts as existing, the
    // walk in check_new_path_in_root then ends with an error instead of falling back to the
    // current folder.
    if (slash == std::string::npos) return std::string();
    if (rest.empty()) return std::string("/");
    while (rest.size() > 1 && rest.back() == '/') rest.pop_back();
    return rest;
  }
}

// Avoids a doubled slash when the base is "/" itself.
std::string join(const std::string& base, const std::string& name) {
  if (!base.empty() && base.back() == '/') return base + name;
  return base + "/" + name;
}

}  // namespace

Result<std::string> resolve_project_root(const std::string& root) {
  if (root.empty()) return err(NO_PROJECT_OPEN_TEXT);
  auto c = canonicalize(root);
  if (!c) return errf("project root canonicalize failed: {}", c.error());
  return *c;
}

bool path_starts_with_root(std::string_view path, std::string_view root) {
  return textually_inside(path, root);
}

// The root is resolved first, so both the textual test and the final test compare against its
// canonical form. A path that reaches the root through a link elsewhere fails the textual test,
// but can still pass once realpath has resolved it.
Result<std::string> check_path_in_root(const std::string& path, const std::string& root) {
  const std::string& p = path;
  auto r = resolve_project_root(root);
  if (!r) return err(r.error());
  if (!has_parent_component(p) && textually_inside(p, *r)) {
    auto c = canonicalize(p);
    if (!c) return p;
    // A link below the root may lead out of it, so the textual match is not enough: with root
    // "/p", "/p/link" pointing to "/etc" is refused here.
    if (path_starts_with_root(*c, *r)) return *c;
    return errf("access denied: path '{}' resolves outside project root '{}'", path, *r);
  }
  auto c = canonicalize(p);
  if (!c) return errf("path canonicalize failed for '{}': {}", path, c.error());
  if (path_starts_with_root(*c, *r)) return *c;
  return errf("access denied: path '{}' is outside project root '{}'", *c, *r);
}

Result<std::string> check_new_path_in_root(const std::string& path, const std::string& root) {
  const std::string& p = path;
  if (exists(p)) return check_path_in_root(path, root);
  std::string candidate = p;
  std::vector<std::string> missing;
  // Walks up one name at a time until something exists. For "/p/a/b.txt" with only "/p" present,
  // missing becomes "b.txt", "a" and candidate ends as "/p".
  for (;;) {
    if (exists(candidate)) break;
    // There is no final name when the candidate ends in "..", so "/p/new/../x" with "new" missing
    // is refused instead of being joined with an unresolved parent step.
    auto name = final_component(candidate);
    if (!name) return errf("invalid path: no existing ancestor found for '{}'", path);
    missing.push_back(*name);
    auto parent = parent_path(candidate);
    if (!parent) return errf("invalid path: no existing ancestor found for '{}'", path);
    candidate = *parent;
  }
  for (const auto& m : missing) {
    if (m == "." || m == "..") {
      return errf(
          "access denied: '{}' contains a '.' or '..' segment that does not resolve against an existing "
          "directory",
          path);
    }
  }
  auto ancestor = canonicalize(candidate);
  if (!ancestor) return errf("ancestor canonicalize failed for '{}': {}", candidate, ancestor.error());
  auto r = resolve_project_root(root);
  if (!r) return err(r.error());
  // realpath cannot resolve a path that is not there, so the test is made on the resolved
  // ancestor, before the missing names are added.
  if (!path_starts_with_root(*ancestor, *r)) {
    return errf("access denied: path '{}' is outside project root '{}'", path, *r);
  }
  std::string out = *ancestor;
  // The names were collected from the end of the path, so they are joined in reverse: "/p", then
  // "a", then "b.txt".
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = join(out, *it);
  return out;
}

namespace {

// The first root that accepts decides the answer. A refusal, even from a root that cannot be
// resolved, only moves on to the next root, and the final error quotes the last refusal.
template <class Check>
Result<std::string> check_any(const std::string& path, const std::vector<std::string>& roots, Check check) {
  // Fail closed: with no project open nothing is inside a project root.
  if (roots.empty()) return err(NO_PROJECT_OPEN_TEXT);
  std::string last_error;
  for (const auto& root : roots) {
    auto r = check(path, root);
    if (r) return r;
    last_error = r.error();
  }
  return errf("access denied: '{}' is outside every registered project root ({} checked) — last error: {}",
              path, roots.size(), last_error);
}

}  // namespace

Result<std::string> check_path_in_any_root(const std::string& path, const std::vector<std::string>& roots) {
  return check_any(path, roots, check_path_in_root);
}

Result<std::string> check_new_path_in_any_root(const std::string& path, const std::vector<std::string>& roots) {
  return check_any(path, roots, check_new_path_in_root);
}

// For targets that should already be there. A failure to obtain the roots is returned unchanged,
// before the path is looked at.
Result<std::string> guard_existing_path(const std::string& path, ProjectRegistry& registry) {
  auto roots = paths::registered_project_roots(registry);
  if (!roots) return err(roots.error());
  return check_path_in_any_root(path, *roots);
}

// Also takes targets whose last names do not exist yet; an existing target goes through the same
// check as in guard_existing_path.
Result<std::string> guard_new_path(const std::string& path, ProjectRegistry& registry) {
  auto roots = paths::registered_project_roots(registry);
  if (!roots) return err(roots.error());
  return check_new_path_in_any_root(path, *roots);
}

}  // namespace vorn::commands::fs
