/*
 * Turns path text into an absolute, link-free path and tests whether one such path lies below
 * another. Existing paths are resolved by realpath. When that reports a missing or too long path,
 * resolve_path splits the text into names, tries shorter and shorter prefixes until one resolves,
 * and joins the remaining names back on.
 */
#include "base/canonical_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace vorn {

namespace {

// Empty pieces are dropped, so "/a//b/" gives "a" and "b". The views point into the caller's text,
// which must outlive them.
std::vector<std::string_view> names_of(std::string_view path) {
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

bool missing_errno(int e) { return e == ENOENT || e == ENOTDIR; }

std::string joined(const std::string& base, std::string_view name) {
  std::string out = base;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::expected<std::string, int> canonical_path(std::string_view path) {
  if (path.empty()) return std::unexpected(ENOENT);
  if (has_nul(path)) return std::unexpected(EINVAL);
  const std::string text(path);
  // With a null buffer realpath allocates the result, which must be released with free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno);
  return std::string(resolved.get());
}

bool path_within(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (root.empty()) return false;
  if (root.back() == '/') return path.starts_with(root);
  // The character after the prefix must be a slash, so "/w/project" is not within "/w/proj". A
  // root ending in a slash, such as "/", was handled above.
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::expected<ResolvedPath, ResolveFailure> resolve_path(std::string_view path) {
  auto whole = canonical_path(path);
  if (whole) return ResolvedPath{std::move(*whole), ResolvedPath::State::Existing};
  const bool too_long = whole.error() == ENAMETOOLONG;
  if (!missing_errno(whole.error()) && !too_long) {
    return std::unexpected(ResolveFailure{ResolveFailure::Kind::System, whole.error()});
  }

  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> names;
  {
    auto all = names_of(path);
    for (std::size_t i = 0; i < all.size(); ++i) {
      // A relative path keeps a leading "." as its anchor ("./new").
      if (all[i] == "." && (absolute || i > 0)) continue;
      names.push_back(all[i]);
    }
  }
  const ResolveFailure no_ancestor{ResolveFailure::Kind::NoExistingAncestor, ENOENT};

  // names[0, kept) is the candidate ancestor; names[kept, end) are missing.
  for (std::size_t kept = names.size(); kept-- > 0;) {
    // Only a ".." being taken off is refused; one still inside the candidate is left for realpath
    // to resolve.
    if (names[kept] == "..") return std::unexpected(no_ancestor);
    if (kept == 0 && !absolute) return std::unexpected(no_ancestor);
    std::string candidate = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept; ++i) {
      if (i > 0) candidate += '/';
      candidate += names[i];
    }
    auto ancestor = canonical_path(candidate);
    if (!ancestor) {
      if (missing_errno(ancestor.error()) || ancestor.error() == ENAMETOOLONG) continue;
      return std::unexpected(ResolveFailure{ResolveFailure::Kind::System, ancestor.error()});
    }
    std::string out = joined(*ancestor, names[kept]);
    struct stat st {};
    // lstat examines the name itself, where stat would follow the link; a failing lstat counts as
    // no link.
    const bool link = ::lstat(out.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (link && kept + 1 < names.size()) return std::unexpected(ResolveFailure{ResolveFailure::Kind::System, ENOENT});
    for (std::size_t i = kept + 1; i < names.size(); ++i) out = joined(out, names[i]);
    // Tested before the link state, so a too long path is answered as TooLong even when its last
    // name is a link.
    if (too_long) return ResolvedPath{std::move(out), ResolvedPath::State::TooLong};
    return ResolvedPath{std::move(out), link ? ResolvedPath::State::DanglingLink : ResolvedPath::State::Missing};
  }
  // An empty path ends here: it has no names, so the loop never runs.
  return std::unexpected(no_ancestor);
}

}  // namespace vorn
