/*
 * Keeps two files in the teams folder and copies folder trees for archiving. The folder is worked
 * out afresh from the app's local data path at each use, so nothing is held in memory between
 * calls. Both writers create the folder first and then overwrite their file in place. An archive
 * copy passes three stages: the command gathers the permitted roots, teams_archive_copy resolves
 * both ends against them, and copy_dir_recursive opens the two top folders and descends through
 * open descriptors rather than full paths.
 */
#include "commands/teams/team_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/core.h>

#include "base/canonical_path.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/text/utf8.hpp"
#include "base/unique_fd.hpp"
#include "base/whole_file.hpp"
#include "ipc/path_guard.hpp"
#include "ipc/record.hpp"

namespace vorn::commands::teams {

namespace fs = std::filesystem;
using ipc::records::OrgContextJson;

namespace {

// Writes `text` to `path`, creating or truncating the file; the errno of the
// failing call.
std::expected<void, int> write_in_place(const std::string& path, std::string_view text) {
  // The umask narrows 0666 for a new file; an existing file keeps its mode.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(errno);
  std::size_t done = 0;
  // A write may take fewer bytes than offered: if the first call takes 4 of 10, the next starts at
  // offset 4 and offers 6. Empty text skips the loop and leaves an empty file.
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Ownership is given up before the close, so the destructor cannot close the same number again.
  // The result is checked because some file systems report a delayed write error only here.
  if (::close(fd.release()) != 0) return std::unexpected(errno);
  return {};
}

// For messages only: once a byte is replaced, the text no longer names the same file.
std::string shown(const fs::path& p) { return utf8_lossy(p.string()); }

// Copies one regular file `name` of `src_dir` over `name` in `dst_dir`,
// following no link at either end.
Result<void> copy_file_at(int src_dir, int dst_dir, const char* name, mode_t mode, const fs::path& src_path) {
  const auto fail = [&](int e) { return errf("copy_dir_recursive: copy {}: {}", shown(src_path), os_error_text(e)); };
  // The caller saw a regular file under this name; if a link has taken its place since, the open
  // fails instead of following it.
  UniqueFd in(::openat(src_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return fail(errno);
  // The mask drops the file type and the setuid, setgid and sticky bits, so 0104755 becomes 0755.
  UniqueFd out(::openat(dst_dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (!out) return fail(errno);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      done += static_cast<std::size_t>(w);
    }
  }
  // The mode given to openat counts only for a new file and is cut by the umask: with umask 022 a
  // 0664 source would end as 0644. Setting it here gives new and replaced files alike the source's
  // permissions.
  if (::fchmod(out.get(), mode & 0777) != 0) return fail(errno);
  if (::close(out.release()) != 0) return fail(errno);
  return {};
}

// Copies the entries of the open folder `src` into the open folder `dst`.
Result<void> copy_entries(UniqueFd src, const fs::path& src_path, UniqueFd dst, const fs::path& dst_path) {
  // fdopendir takes over the descriptor only when it succeeds, so `src` keeps it until then and
  // still closes it on the error return.
  DIR* dir = ::fdopendir(src.get());
  if (dir == nullptr) return errf("copy_dir_recursive: read_dir {}: {}", shown(src_path), os_error_text(errno));
  src.release();  // owned by `dir` now
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  // Borrowed from `dir`: it must not be closed on its own and is valid only until `closer` runs.
  const int src_fd = ::dirfd(dir);

  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It
    // must be cleared each time, since a call for an earlier entry, such as a mkdirat that met
    // EEXIST, may have left a value.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return errf("copy_dir_recursive: entry: {}", os_error_text(errno));
      return {};
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const fs::path entry_src = src_path / name;
    const fs::path entry_dst = dst_path / name;
    struct stat st {};
    if (::fstatat(src_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errf("copy_dir_recursive: entry: {}", os_error_text(errno));
    }
    if (S_ISLNK(st.st_mode)) continue;  // links are neither followed nor copied
    if (S_ISDIR(st.st_mode)) {
      // An existing folder is accepted, so the copy merges into it. EEXIST also covers a file or
      // link of that name, which the O_DIRECTORY and O_NOFOLLOW flags of the next open refuse.
      if (::mkdirat(dst.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return errf("copy_dir_recursive: create_dir_all {}: {}", shown(entry_dst), os_error_text(errno));
      }
      UniqueFd child_dst(::openat(dst.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child_dst) {
        return errf("copy_dir_recursive: create_dir_all {}: {}", shown(entry_dst), os_error_text(errno));
      }
      UniqueFd child_src(::openat(src_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child_src) {
        return errf("copy_dir_recursive: read_dir {}: {}", shown(entry_src), os_error_text(errno));
      }
      // Each level keeps its source stream and target descriptor open until its subtree is done,
      // so nesting depth costs two descriptors per level.
      if (auto r = copy_entries(std::move(child_src), entry_src, std::move(child_dst), entry_dst); !r) return r;
      continue;
    }
    // FIFOs, sockets and devices end the copy before anything opens them; opening a FIFO for
    // reading could block.
    if (!S_ISREG(st.st_mode)) {
      return errf("copy_dir_recursive: copy {}: the source path is neither a regular file nor a symlink to a file",
                  shown(entry_src));
    }
    if (auto r = copy_file_at(src_fd, dst.get(), name.c_str(), st.st_mode, entry_src); !r) return r;
  }
}

}  // namespace

std::string teams_dir_for(const std::optional<fs::path>& local_profile) {
  if (!local_profile) return FALLBACK_TEAMS_DIR;
  return utf8_lossy((*local_profile / "vorn" / "teams").string());
}

std::string resolve_teams_dir(const AppHandle& app) { return teams_dir_for(app.paths().local_data); }

std::string org_context_file_text(const OrgContextJson& context) {
  ipc::JsonWriter w(true);
  w.value(context);
  return w.take();
}

Result<void> write_org_context(const OrgContextJson& context, const std::string& teams_dir) {
  std::error_code ec;
  fs::create_directories(teams_dir, ec);
  if (ec) return errf("write_org_context: create_dir_all: {}", os_error_text(ec.value()));
  const std::string text = org_context_file_text(context);
  const fs::path file = fs::path(teams_dir) / "org-context.json";
  if (auto w = write_in_place(file.string(), text); !w) {
    return errf("write_org_context: write: {}", os_error_text(w.error()));
  }
  VLOG_INFO(TEAMS_TARGET, "teams org-context written to {}", shown(file));
  return {};
}

Result<void> teams_resync(const OrgContextJson& payload, const AppHandle& app) {
  return write_org_context(payload, resolve_teams_dir(app));
}

Result<std::optional<std::string>> teams_active_config_read(const AppHandle& app) {
  auto bytes = read_whole_file((fs::path(resolve_teams_dir(app)) / "active.json").string());
  // A missing file, a failed read and invalid UTF-8 all give a successful "none", so the caller
  // cannot tell them apart.
  if (!bytes || !utf8_valid(*bytes)) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(*bytes));
}

Result<void> teams_active_config_write(const std::string& content, const AppHandle& app) {
  const fs::path dir = resolve_teams_dir(app);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errf("teams_active_config_write: create_dir_all: {}", os_error_text(ec.value()));
  if (auto w = write_in_place((dir / "active.json").string(), content); !w) {
    return errf("teams_active_config_write: write: {}", os_error_text(w.error()));
  }
  return {};
}

// The result of unlink is not looked at, so clearing succeeds when there is no file.
Result<void> teams_active_config_clear(const AppHandle& app) {
  ::unlink((fs::path(resolve_teams_dir(app)) / "active.json").c_str());
  return {};
}

Result<void> teams_archive_copy(const std::string& src, const std::string& dst, const std::vector<std::string>& roots) {
  struct stat st {};
  // lstat looks at the name itself, so a dangling link counts as existing here and is left for the
  // path guard to judge.
  if (::lstat(src.c_str(), &st) != 0) return errf("teams_archive_copy: source does not exist: {}", src);
  // Both ends are judged on their resolved place, and only that is used: a
  // link named as the source or target cannot lead the copy out of the
  // teams folder or the open projects.
  auto from = ipc::guard_path_in_roots(src, roots, ipc::PathUse::File);
  if (!from) return errf("teams_archive_copy: {}", from.error());
  auto to = ipc::guard_path_in_roots(dst, roots, ipc::PathUse::NewFile);
  if (!to) return errf("teams_archive_copy: {}", to.error());
  return copy_dir_recursive(*from, *to);
}

Result<void> teams_archive_copy_command(const std::string& src, const std::string& dst, const AppHandle& app,
                                        ProjectRegistry& registry) {
  auto projects = ipc::registered_project_roots(registry);
  if (!projects) return std::unexpected(projects.error());
  std::vector<std::string> roots;
  const std::string teams_dir = resolve_teams_dir(app);
  std::error_code ec;
  // Created before the canonical form is asked for. If no canonical form can be had, the teams
  // folder is simply not among the roots and only project folders are permitted.
  fs::create_directories(teams_dir, ec);
  if (auto canonical = canonical_path(teams_dir)) roots.push_back(*canonical);
  for (auto& root : *projects) roots.push_back(std::move(root));
  return teams_archive_copy(src, dst, roots);
}

Result<void> copy_dir_recursive(const std::string& source, const std::string& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return errf("copy_dir_recursive: create_dir_all {}: {}", target, os_error_text(ec.value()));
  // The target already exists at this point, so a source that is missing or is a single file fails
  // here and leaves the created target folder behind.
  UniqueFd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!src) return errf("copy_dir_recursive: read_dir {}: {}", source, os_error_text(errno));
  UniqueFd dst(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst) return errf("copy_dir_recursive: create_dir_all {}: {}", target, os_error_text(errno));
  return copy_entries(std::move(src), source, std::move(dst), target);
}

}  // namespace vorn::commands::teams
