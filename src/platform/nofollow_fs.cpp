/*
 * Carries out file operations by way of descriptors, so that a symbolic link in the path makes
 * them fail instead of being followed. Opening goes through open_at, which gives this for the
 * whole path where openat2 exists. Removal and renaming first open the parent folder and then act
 * on the last name relative to that descriptor, so a later change to the parent's path does not
 * redirect them. Listing and recursive removal share children_of, and failures come back as the
 * system's error text.
 */
#include "platform/nofollow_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorn::platform::nofollow {

namespace {

std::string sys_text(int e) { return std::strerror(e); }

// openat2 with no link resolution at all; plain O_NOFOLLOW on kernels
// without openat2 (which only protects the last component).
int open_at(int dirfd, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // Unlike openat, which ignores a mode it does not need, openat2 rejects a nonzero one when
  // nothing is to be created.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // EAGAIN and EINTR can pass, so the call is repeated, but eight times at most; after that the
  // caller gets -1 with the last errno.
  for (int attempt = 0; attempt < 8; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == ENOSYS) return ::openat(dirfd, path, flags | O_CLOEXEC | O_NOFOLLOW, mode);
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
  return -1;
}

// "/a/b/c/" -> ("/a/b", "c"); "c" -> (".", "c"); "/" -> ("/", "").
std::pair<std::string, std::string> split_last(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return {".", p};
  std::string name = p.substr(slash + 1);
  std::string parent = slash == 0 ? std::string(1, '/') : p.substr(0, slash);
  return {parent, name};
}

// Opens the folder that holds the last part of `path` and sets `name` to that part, on success
// only. O_PATH is enough, as the descriptor only serves as the starting point of the *at calls.
// The root, "." and ".." are refused because they give no plain entry name to act on.
Result<UniqueFd> open_parent(const std::string& path, std::string& name) {
  auto [parent, last] = split_last(path);
  if (last.empty() || last == "." || last == "..") return err(sys_text(EINVAL));
  int fd = open_at(AT_FDCWD, parent.c_str(), O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return err(sys_text(errno));
  name = last;
  return UniqueFd(fd);
}

struct Child {
  std::string name;
  bool is_dir;
};

Result<std::vector<Child>> children_of(int dirfd_in) {
  // closedir also closes the descriptor under the stream, so the stream gets a duplicate and the
  // caller keeps its own. The two share one read position: a second listing through the same
  // descriptor would not start at the beginning.
  int fd = ::fcntl(dirfd_in, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return err(sys_text(errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return err(sys_text(e));
  }
  std::vector<Child> out;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno zeroed beforehand tells
    // the two apart.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      int e = errno;
      ::closedir(d);
      if (e != 0) return err(sys_text(e));
      return out;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = false;
    if (ent->d_type == DT_DIR) {
      is_dir = true;
    } else if (ent->d_type == DT_UNKNOWN) {
      // Some file systems report no entry type. The entry itself is then examined, without
      // following a link, and counts as a non-folder if that fails.
      struct stat st {};
      if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), is_dir});
  }
}

// Removes the contents depth first and the folder last, since AT_REMOVEDIR takes only an empty
// one. O_NOFOLLOW makes opening a link fail, so the link is unlinked rather than entered. One
// descriptor stays open per level of nesting, and the first error ends the work, with what was
// removed until then staying removed.
Result<void> remove_tree_at(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) {
      // Not a folder (any more): remove the entry itself.
      if (::unlinkat(parent, name.c_str(), 0) != 0) return err(sys_text(errno));
      return {};
    }
    return err(sys_text(errno));
  }
  UniqueFd dir(fd);
  auto kids = children_of(dir.get());
  if (!kids) return err(kids.error());
  for (const auto& k : *kids) {
    if (k.is_dir) {
      auto r = remove_tree_at(dir.get(), k.name);
      if (!r) return r;
    } else if (::unlinkat(dir.get(), k.name.c_str(), 0) != 0 && errno != ENOENT) {
      return err(sys_text(errno));
    }
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return err(sys_text(errno));
  return {};
}

}  // namespace

Result<void> close_checked(UniqueFd& fd) {
  // Released before the close, so the UniqueFd does not close the same number again, even when
  // close reports an error.
  int f = fd.release();
  if (f >= 0 && ::close(f) != 0) return err(sys_text(errno));
  return {};
}

Result<UniqueFd> open_file(const std::string& path, OpenMode mode) {
  int flags = O_RDONLY;
  switch (mode) {
    case OpenMode::Read: flags = O_RDONLY; break;
    case OpenMode::WriteTruncate: flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case OpenMode::Append: flags = O_WRONLY | O_CREAT | O_APPEND; break;
    case OpenMode::CreateNew: flags = O_WRONLY | O_CREAT | O_EXCL; break;
  }
  int fd = open_at(AT_FDCWD, path.c_str(), flags, 0666);
  if (fd < 0) return err(sys_text(errno));
  return UniqueFd(fd);
}

Result<FileInfo> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(sys_text(errno));
  return FileInfo{S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

Result<FileInfo> stat(const std::string& path) {
  // O_PATH needs no read permission on the file itself, and fstat accepts such a descriptor.
  int fd = open_at(AT_FDCWD, path.c_str(), O_PATH, 0);
  if (fd < 0) return err(sys_text(errno));
  UniqueFd f(fd);
  return stat_fd(f.get());
}

Result<std::string> read_up_to(int fd, std::uint64_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // With a limit of 70000 the first read asks for 65536 bytes and, if it gets them all, the
    // second for 4464, so nothing past the limit is consumed.
    std::uint64_t want = std::min<std::uint64_t>(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, static_cast<std::size_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(sys_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(sys_text(errno));
    }
    // write may take only part of the data; the next round continues after that part.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Walks the path one component at a time, opening each relative to the descriptor of the one
// before. "/a//b" starts at "/" and goes through "a" and "b", as empty parts and "." are skipped.
// Folders made before a failure stay.
Result<void> create_dir_all(const std::string& path) {
  if (path.empty()) return err(sys_text(ENOENT));
  UniqueFd cur(open_at(AT_FDCWD, path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY, 0));
  if (cur.get() < 0) return err(sys_text(errno));
  std::size_t pos = 0;
  while (pos < path.size()) {
    auto slash = path.find('/', pos);
    std::string comp = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? path.size() : slash + 1;
    if (comp.empty() || comp == ".") continue;
    int next = open_at(cur.get(), comp.c_str(), O_PATH | O_DIRECTORY, 0);
    if (next < 0 && errno == ENOENT) {
      // EEXIST means that the entry appeared since the failed open; opening it again decides
      // whether it is a folder.
      if (::mkdirat(cur.get(), comp.c_str(), 0777) != 0 && errno != EEXIST) return err(sys_text(errno));
      next = open_at(cur.get(), comp.c_str(), O_PATH | O_DIRECTORY, 0);
    }
    if (next < 0) return err(sys_text(errno));
    cur = UniqueFd(next);
  }
  return {};
}

Result<void> remove_tree(const std::string& path) {
  std::string name;
  auto parent = open_parent(path, name);
  if (!parent) return err(parent.error());
  return remove_tree_at(parent->get(), name);
}

Result<void> remove_entry(const std::string& path) {
  std::string name;
  auto parent = open_parent(path, name);
  if (!parent) return err(parent.error());
  if (::unlinkat(parent->get(), name.c_str(), 0) != 0) return err(sys_text(errno));
  return {};
}

Result<void> rename(const std::string& from, const std::string& to) {
  std::string from_name, to_name;
  auto from_parent = open_parent(from, from_name);
  if (!from_parent) return err(from_parent.error());
  auto to_parent = open_parent(to, to_name);
  if (!to_parent) return err(to_parent.error());
  if (::renameat(from_parent->get(), from_name.c_str(), to_parent->get(), to_name.c_str()) != 0) {
    return err(sys_text(errno));
  }
  return {};
}

std::expected<std::vector<RawDirEntry>, ListFailure> list_dir(const std::string& path) {
  int fd = open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return std::unexpected(ListFailure{true, sys_text(errno)});
  UniqueFd dir(fd);
  auto kids = children_of(dir.get());
  if (!kids) return std::unexpected(ListFailure{false, kids.error()});
  std::vector<RawDirEntry> out;
  out.reserve(kids->size());
  for (auto& k : *kids) out.push_back({std::move(k.name), k.is_dir});
  return out;
}

// lstat spares only the last component; links earlier in the path are followed. A failed lookup
// gives false.
bool is_symlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace vorn::platform::nofollow
