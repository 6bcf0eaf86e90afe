/*
 * Reads and writes whole files with plain system calls, returning errno values instead of
 * throwing. Both readers share one loop and differ only in an open flag.
 */
#include "base/whole_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vorn {

namespace {

std::expected<std::string, int> read_open_flags(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // Interrupted by a signal before any byte was read; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::expected<std::string, int> read_whole_file(const std::string& path) { return read_open_flags(path, 0); }

std::expected<std::string, int> read_whole_file_no_follow(const std::string& path) {
  return read_open_flags(path, O_NOFOLLOW);
}

std::expected<void, int> write_whole_file_in_place(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    // write may take only part of the bytes; the rest goes in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can report a write error that surfaced late. After EINTR, Linux has already released the
  // descriptor, so it counts as closed and is not closed again.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(errno);
  return {};
}

}  // namespace vorn
