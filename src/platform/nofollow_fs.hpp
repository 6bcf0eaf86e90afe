#pragma once
// File operations on a path that a guard has already resolved (every link
// resolved, absolute). They refuse to pass through a symbolic link anywhere
// in the path, so a link swapped in after the guard's check cannot redirect a
// read, a write or a removal to a place the guard never saw. Error texts are
// the system's ("Too many levels of symbolic links" for a link in the way).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace vorn::platform::nofollow {

using UniqueFd = UniqueFd;

// Closes `fd` now; the error text when close reports one.
Result<void> close_checked(UniqueFd& fd);

struct FileInfo {
  bool is_dir = false;
  std::uint64_t size = 0;
};

enum class OpenMode { Read, WriteTruncate, Append, CreateNew };

// Opens `path` for the given use (WriteTruncate and Append create the file;
// CreateNew fails with EEXIST's text when anything is there).
Result<UniqueFd> open_file(const std::string& path, OpenMode mode);
// Metadata of what `path` names.
Result<FileInfo> stat(const std::string& path);
Result<FileInfo> stat_fd(int fd);
// Reads at most `limit` bytes from the current position.
Result<std::string> read_up_to(int fd, std::uint64_t limit);
Result<void> write_all(int fd, std::string_view data);

// Creates the folder and every missing ancestor; an existing folder is fine,
// anything else in the way fails.
Result<void> create_dir_all(const std::string& path);

// Removes a folder with everything in it (links inside are removed, never
// followed), or one non-folder entry (a link itself, not its target).
Result<void> remove_tree(const std::string& path);
Result<void> remove_entry(const std::string& path);

// rename(2) between two resolved paths; replaces an existing target file.
Result<void> rename(const std::string& from, const std::string& to);

struct RawDirEntry {
  std::string name;  // bytes as the file system gives them
  bool is_dir = false;  // a real folder (a link to a folder is not one)
};
struct ListFailure {
  bool at_open = true;  // false: reading an entry failed
  std::string text;
};
std::expected<std::vector<RawDirEntry>, ListFailure> list_dir(const std::string& path);

// Whether `path` itself (not what it points to) is a symbolic link.
bool is_symlink(const std::string& path);

}  // namespace vorn::platform::nofollow
