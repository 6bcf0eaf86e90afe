/*
 * Reads, writes, lists, renames and removes files for the interface, and finds the working folder,
 * the project root and the nearest git root. An operation on a caller's path first has it resolved
 * by a guard that consults the project registry, and a refusal there ends the call before any file
 * is touched. The work then goes through the nofollow helpers. Paths stay raw bytes while in use
 * and are decoded leniently for answers and error texts. The folder queries at the end take no
 * path and use no guard.
 */
#include "commands/fs/file_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "base/canonical_path.hpp"
#include "base/text/debug_quoted.hpp"
#include "base/text/utf8.hpp"
#include "ipc/path_guard.hpp"
#include "platform/nofollow_fs.hpp"
#include "base/text/case.hpp"

namespace vorn::commands::fs {

namespace nf = vorn::platform::nofollow;
using ipc::PathUse;

namespace {

Result<std::string> guard_existing_path(const std::string& path, ProjectRegistry& registry) {
  return ipc::guard_path(path, registry, PathUse::File);
}

// An existing entry the command changes (removes, renames).
Result<std::string> guard_existing_for_change(const std::string& path, ProjectRegistry& registry) {
  return ipc::guard_path_for_change(path, registry, PathUse::File);
}

// Used for targets that may not exist yet: writing, appending, creating and the new name of a
// rename. Parent folders may still be missing from the resolved path, so the writers run
// create_dir_all afterwards.
Result<std::string> guard_new_path(const std::string& path, ProjectRegistry& registry) {
  return ipc::guard_path_for_change(path, registry, PathUse::NewFile);
}

// Whether a resolved path is the root of an open project or holds one.
Result<bool> holds_project_root(const std::string& resolved, ProjectRegistry& registry) {
  auto roots = ipc::registered_project_roots(registry);
  if (!roots) return err(roots.error());
  for (const auto& root : *roots) {
    // Roots are made canonical to be comparable with an already resolved path; one that has no
    // canonical form is passed over. The test asks whether the root lies in the path, not the
    // reverse: with root /w/app, both /w and /w/app answer true, while /w/app/src answers false.
    auto r = canonical_path(root);
    if (r && path_within(*r, resolved)) return true;
  }
  return false;
}

}  // namespace

namespace {

// A resolved path as the interface sees it; a long one is shortened.
std::string shown(const std::string& path) { return excerpt(utf8_lossy(path)); }

// "/a/b" -> "/a"; "/a" -> "/"; "/" -> nullopt.
std::optional<std::string> parent_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  // A bare name such as "notes.txt" has no parent either. fs_remove then falls back to ".", and
  // find_git_root ends its climb on the nullopt that "/" gives.
  if (p == "/" || slash == std::string::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  return p.substr(0, slash);
}

// The last component, which fs_remove joins to the resolved parent to find a link itself. "/a/b/"
// gives "b"; "/", "." and ".." give nullopt, because they do not name an entry within a parent
// folder.
std::optional<std::string> name_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return name;
}

std::string join(const std::string& base, const std::string& name) {
  if (!base.empty() && base.back() == '/') return base + name;
  return base + "/" + name;
}

std::string base64(std::string_view bytes) {
  if (bytes.empty()) return {};
  // Each started group of three bytes becomes four characters, and EVP_EncodeBlock also writes a
  // closing NUL, hence the extra byte. Five bytes need 4 * ((5 + 2) / 3) + 1 = 9; the call returns
  // 8 and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // The length goes in as an int, so the input must not exceed INT_MAX; read_file_base64 compares
  // the file size with BASE64_READ_CEILING before it reads.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The working folder as the system names it (bytes, not decoded).
Result<std::string> raw_current_dir() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.c_str());
    // ERANGE only means that the buffer was too small, so it is doubled and tried again. Any other
    // error, such as a working folder that has been deleted, ends the loop.
    if (errno != ERANGE) return err(std::strerror(errno));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> current_dir() {
  auto dir = raw_current_dir();
  if (!dir) return err(dir.error());
  return utf8_lossy(*dir);
}

// Whole-file strict text read shared by read_file and read_text_file.
Result<std::string> read_text(const std::string& resolved, std::string_view op_failed_prefix,
                              std::string_view op_name, std::optional<std::uint64_t> max_bytes) {
  auto info = nf::stat(resolved);
  if (!info) return errf("{}: metadata failed for '{}': {}", op_name, shown(resolved), info.error());
  const std::uint64_t size = info->size;
  if (max_bytes) {
    // A caller's limit can lower the ceiling but not raise it. A file over the limit is not an
    // error: with max_bytes 10, a 25-byte file gives its first 10 bytes and a note saying "first
    // 10 of 25 bytes".
    std::uint64_t limit = std::min(*max_bytes, TEXT_READ_CEILING);
    if (size > limit) {
      auto fd = nf::open_file(resolved, nf::OpenMode::Read);
      if (!fd) return errf("{} failed for '{}': {}", op_failed_prefix, shown(resolved), fd.error());
      auto bytes = nf::read_up_to(fd->get(), limit);
      if (!bytes) return errf("{} failed for '{}': {}", op_failed_prefix, shown(resolved), bytes.error());
      // The cut may fall inside a multi-byte character, so this part is decoded leniently; the
      // strict check used for whole files could refuse valid text here.
      return fmt::format("{}\n\n[TRUNCATED: showing first {} of {} bytes]", utf8_lossy(*bytes), limit, size);
    }
  } else if (size > TEXT_READ_CEILING) {
    // Without a limit the caller expects the whole text, so an oversized file is refused before it
    // is opened instead of being cut.
    return errf("{}: '{}' is {} bytes, over the {} byte read ceiling", op_name, shown(resolved), size,
                TEXT_READ_CEILING);
  }
  auto fd = nf::open_file(resolved, nf::OpenMode::Read);
  if (!fd) return errf("{} failed for '{}': {}", op_failed_prefix, shown(resolved), fd.error());
  auto bytes = nf::read_up_to(fd->get(), UINT64_MAX);
  if (!bytes) return errf("{} failed for '{}': {}", op_failed_prefix, shown(resolved), bytes.error());
  // A whole file is returned only when it is valid UTF-8. Replacing bad bytes here would alter the
  // file if the text were edited and saved back.
  if (!utf8_valid(*bytes)) {
    return errf("{} failed for '{}': {}", op_failed_prefix, shown(resolved), INVALID_UTF8_TEXT);
  }
  return std::move(*bytes);
}

}  // namespace

// ---- reads -------------------------------------------------------------------------------------

Result<std::string> read_file(const std::string& path, std::optional<std::uint64_t> max_bytes,
                              ProjectRegistry& registry) {
  auto resolved = guard_existing_path(path, registry);
  if (!resolved) return err(resolved.error());
  return read_text(*resolved, "read_file", "read_file", max_bytes);
}

Result<std::string> read_text_file(const std::string& path, ProjectRegistry& registry) {
  auto resolved = guard_existing_path(path, registry);
  if (!resolved) return err(resolved.error());
  return read_text(*resolved, "read_text_file", "read_text_file", std::nullopt);
}

Result<std::string> read_file_base64(const std::string& path, ProjectRegistry& registry) {
  auto resolved = guard_existing_path(path, registry);
  if (!resolved) return err(resolved.error());
  auto info = nf::stat(*resolved);
  if (!info) return errf("read_file_base64: metadata failed for '{}': {}", shown(*resolved), info.error());
  // There is no cut version of this read: the caller gets the complete file or an error. The bytes
  // need no UTF-8 check, since base64 can carry any content.
  if (info->size > BASE64_READ_CEILING) {
    return errf("read_file_base64: '{}' is {} bytes, over the {} byte read ceiling", shown(*resolved),
                info->size, BASE64_READ_CEILING);
  }
  auto fd = nf::open_file(*resolved, nf::OpenMode::Read);
  if (!fd) return errf("read_file_base64 failed for '{}': {}", shown(*resolved), fd.error());
  auto bytes = nf::read_up_to(fd->get(), UINT64_MAX);
  if (!bytes) return errf("read_file_base64 failed for '{}': {}", shown(*resolved), bytes.error());
  return base64(*bytes);
}

Result<std::vector<DirEntryInfo>> read_dir(const std::string& path, ProjectRegistry& registry) {
  auto resolved = guard_existing_path(path, registry);
  if (!resolved) return err(resolved.error());
  auto raw = nf::list_dir(*resolved);
  if (!raw) {
    if (raw.error().at_open) return errf("read_dir failed for '{}': {}", shown(*resolved), raw.error().text);
    return errf("entry error: {}", raw.error().text);
  }
  struct Keyed {
    DirEntryInfo info;
    std::string key;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(raw->size());
  for (auto& r : *raw) {
    DirEntryInfo info{utf8_lossy(r.name), utf8_lossy(join(*resolved, r.name)), r.is_dir ? "dir" : "file"};
    std::string key = unicode_lowercase(info.name);
    keyed.push_back({std::move(info), std::move(key)});
  }
  // Folders come first, then names by their lowercased key: folder "b", file "a.txt" and folder
  // "A" become A, b, a.txt. Names that differ only in case, such as "Readme" and "README", compare
  // equal and keep the order of the listing.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    bool a_dir = a.info.kind == "dir", b_dir = b.info.kind == "dir";
    if (a_dir != b_dir) return a_dir;
    return a.key < b.key;
  });
  std::vector<DirEntryInfo> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.info));
  return out;
}

// ---- writes ------------------------------------------------------------------------------------

Result<void> write_file(const std::string& path, const std::string& content, ProjectRegistry& registry) {
  auto resolved = guard_new_path(path, registry);
  if (!resolved) return err(resolved.error());
  if (auto parent = parent_of(*resolved)) {
    auto made = nf::create_dir_all(*parent);
    if (!made) return errf("create_dir_all failed for '{}': {}", shown(*parent), made.error());
  }
  auto fd = nf::open_file(*resolved, nf::OpenMode::WriteTruncate);
  if (!fd) return errf("write_file failed for '{}': {}", shown(*resolved), fd.error());
  auto wrote = nf::write_all(fd->get(), content);
  if (!wrote) return errf("write_file failed for '{}': {}", shown(*resolved), wrote.error());
  // Some file systems report a failed write only at close, so success is not returned before this
  // result is known.
  auto closed = nf::close_checked(*fd);
  if (!closed) return errf("write_file failed for '{}': {}", shown(*resolved), closed.error());
  return {};
}

Result<void> append_to_file(const std::string& path, const std::string& content, ProjectRegistry& registry) {
  auto resolved = guard_new_path(path, registry);
  if (!resolved) return err(resolved.error());
  if (auto parent = parent_of(*resolved)) {
    auto made = nf::create_dir_all(*parent);
    if (!made) return errf("append_to_file: create_dir_all failed for '{}': {}", shown(*parent), made.error());
  }
  auto fd = nf::open_file(*resolved, nf::OpenMode::Append);
  if (!fd) return errf("append_to_file: open failed for '{}': {}", shown(*resolved), fd.error());
  auto wrote = nf::write_all(fd->get(), content);
  // The close runs before either result is looked at, so it also happens after a failed write. The
  // write error is then reported first, being the earlier cause.
  auto closed = nf::close_checked(*fd);
  if (!wrote) return errf("append_to_file: write failed for '{}': {}", shown(*resolved), wrote.error());
  if (!closed) return errf("append_to_file: write failed for '{}': {}", shown(*resolved), closed.error());
  return {};
}

Result<void> fs_create_dir(const std::string& path, ProjectRegistry& registry) {
  auto resolved = guard_new_path(path, registry);
  if (!resolved) return err(resolved.error());
  auto made = nf::create_dir_all(*resolved);
  if (!made) return errf("fs_create_dir failed for '{}': {}", shown(*resolved), made.error());
  return {};
}

Result<void> fs_create_file(const std::string& path, ProjectRegistry& registry) {
  auto resolved = guard_new_path(path, registry);
  if (!resolved) return err(resolved.error());
  if (auto parent = parent_of(*resolved)) {
    auto made = nf::create_dir_all(*parent);
    if (!made) return errf("fs_create_file: create_dir_all failed: {}", made.error());
  }
  // Anything already at the path counts as success and is left untouched, so a repeated call
  // succeeds without emptying the file.
  if (nf::stat(*resolved)) return {};
  auto fd = nf::open_file(*resolved, nf::OpenMode::CreateNew);
  if (!fd) {
    if (nf::stat(*resolved)) return {};  // made by someone else meanwhile
    return errf("fs_create_file: write failed for '{}': {}", shown(*resolved), fd.error());
  }
  auto closed = nf::close_checked(*fd);
  if (!closed) return errf("fs_create_file: write failed for '{}': {}", shown(*resolved), closed.error());
  return {};
}

Result<void> fs_remove(const std::string& path, ProjectRegistry& registry) {
  // The plain guard is enough at this step, because the entry to remove is not settled yet: it may
  // be the resolved target or a link naming it. The git data check follows separately for
  // whichever of the two is removed.
  auto resolved = guard_existing_path(path, registry);
  if (!resolved) return err(resolved.error());

  // A link is removed itself, never its target: its own place (the resolved
  // folder holding it, plus its name) must pass the guard as well.
  if (auto name = name_of(path)) {
    // A resolved path has its links followed already, so a link can only be found through the
    // original text. If /w/app/link points to /w/app/data, parent and name lead back to
    // /w/app/link, and data stays.
    std::string parent_text = parent_of(path).value_or(".");
    auto parent = guard_existing_path(parent_text, registry);
    if (parent && nf::is_symlink(join(*parent, *name))) {
      std::string link = join(*parent, *name);
      if (auto ok = ipc::ensure_not_git_data(link, registry); !ok) return err(ok.error());
      auto removed = nf::remove_entry(link);
      if (!removed) return errf("fs_remove (file) failed for '{}': {}", shown(link), removed.error());
      return {};
    }
  }
  if (auto ok = ipc::ensure_not_git_data(*resolved, registry); !ok) return err(ok.error());

  // Never remove the root of an open project (or a folder holding one).
  auto holds = holds_project_root(*resolved, registry);
  if (!holds) return err(holds.error());
  if (*holds) {
    return errf("fs_remove: '{}' is the root of an open project or holds one, and cannot be removed",
                shown(*resolved));
  }

  auto info = nf::stat(*resolved);
  if (info && info->is_dir) {
    auto removed = nf::remove_tree(*resolved);
    if (!removed) return errf("fs_remove (dir) failed for '{}': {}", shown(*resolved), removed.error());
    return {};
  }
  auto removed = nf::remove_entry(*resolved);
  if (!removed) return errf("fs_remove (file) failed for '{}': {}", shown(*resolved), removed.error());
  return {};
}

Result<void> fs_rename(const std::string& old_path, const std::string& new_path, ProjectRegistry& registry) {
  // Both paths are resolved and checked before anything moves, so a refused target leaves the
  // source where it was.
  auto from = guard_existing_for_change(old_path, registry);
  if (!from) return err(from.error());
  auto to = guard_new_path(new_path, registry);
  if (!to) return err(to.error());
  // Never move the root of an open project (or a folder holding one), nor
  // replace one.
  for (const auto& place : {*from, *to}) {
    auto holds = holds_project_root(place, registry);
    if (!holds) return err(holds.error());
    if (*holds) {
      return errf("fs_rename: '{}' is the root of an open project or holds one, and cannot be renamed",
                  shown(place));
    }
  }
  auto renamed = nf::rename(*from, *to);
  if (!renamed) return errf("fs_rename failed '{}' -> '{}': {}", shown(*from), shown(*to), renamed.error());
  return {};
}

// ---- folders -----------------------------------------------------------------------------------

Result<std::string> get_cwd() {
  auto cwd = current_dir();
  if (!cwd) return errf("get_cwd failed: {}", cwd.error());
  return cwd;
}

Result<std::string> get_project_root(ProjectState& state) {
  auto l = state.root.lock();
  if (!l) return errf("project state lock failed: {}", l.error());
  // The first star unwraps the result, the second the lock guard. The string is copied out while
  // the lock is held, so later changes to the root do not reach the answer.
  return **l;
}

Result<std::string> find_git_root() {
  auto dir = raw_current_dir();
  if (!dir) return errf("find_git_root: cwd failed: {}", dir.error());
  std::optional<std::string> current = *dir;
  while (current) {
    struct stat st {};
    // Any kind of entry named .git counts, which matters because linked worktrees and submodules
    // have a file there. From /w/app/src with a repository at /w/app, the first probe fails, the
    // second finds /w/app/.git, and the answer is /w/app. The climb uses raw bytes, since a
    // decoded name might no longer match the folder on disk.
    if (::stat(join(*current, ".git").c_str(), &st) == 0) return utf8_lossy(*current);
    current = parent_of(*current);
  }
  // Finding no .git up to "/" is not an error: the working folder is the answer, and the caller
  // cannot tell it from a root that was found.
  auto again = current_dir();
  if (!again) return errf("find_git_root: cwd fallback failed: {}", again.error());
  return again;
}

}  // namespace vorn::commands::fs
