/*
 * Answers yes-or-no questions about a path, each with one system call whose failure reads as "no".
 */
#include "base/path_status.hpp"

#include <sys/stat.h>

namespace vorn {

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool entry_exists_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_folder_following_links(const std::filesystem::path& path) {
  struct stat st {};
  // The mode is looked at only after stat succeeded; otherwise st is still all zeros.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace vorn
