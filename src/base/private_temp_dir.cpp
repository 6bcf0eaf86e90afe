/*
 * Picks the per-user temporary folder, creates it when missing and checks what is there before
 * handing out its path. Failures come back as errno values.
 */
#include "base/private_temp_dir.hpp"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace vorn {

std::filesystem::path private_temp_dir_path() {
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / "vorn";
  return std::filesystem::path("/tmp") / ("vorn-" + std::to_string(::geteuid()));
}

std::expected<std::filesystem::path, int> private_temp_dir() {
  std::filesystem::path dir = private_temp_dir_path();
  // EEXIST goes on to the checks below, since the folder normally survives from an earlier call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  struct stat st {};
  // lstat describes a link itself, where stat would report its target and hide the link from the
  // next check.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno);
  if (S_ISLNK(st.st_mode)) return std::unexpected(EPERM);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  if (st.st_uid != ::geteuid()) return std::unexpected(EPERM);
  // The umask may have narrowed mkdir's mode further; only wider is a fault.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno);
  return dir;
}

}  // namespace vorn
