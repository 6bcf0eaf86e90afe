#pragma once
// Pure text helpers for comparing paths that may come in Windows forms
// ("C:\Work\Proj", the verbatim forms "\\?\C:\..." and "\\?\UNC\server\...")
// as well as in Linux form. Both "/" and "\" count as separators here. None
// of them touches the file system.
#include <string>
#include <string_view>

namespace vorn::paths {

// "\\?\UNC\server\share" → "\\server\share"; "\\?\C:\x" → "C:\x"; anything
// else unchanged (forward slashes are not recognised; "\\.\" is left alone).
std::string strip_verbatim_prefix(std::string_view path);

// Every "/" replaced by "\", then strip_verbatim_prefix. A comparison form
// only: on Linux it is not a path that can be opened.
std::string to_backslash_path(std::string_view path);

// The comparison key: forward slashes, no verbatim prefix, trailing "/"
// removed while at least four characters remain (a drive root keeps its
// slash), full Unicode lower case. "C:\Work\Proj\" → "c:/work/proj".
std::string path_compare_key(std::string_view path);

// True when `path` lies strictly below <root>/.vorn/worktrees, compared
// component by component; false for that folder itself and for any path
// with a ".." component. Nothing is resolved on disk. Windows forms (a drive
// letter or a "\\" share) compare without case; Linux paths compare exactly,
// so "/w/PROJ/..." is never taken for a worktree of the root "/w/proj".
bool is_in_mission_worktrees(std::string_view root, std::string_view path);

}  // namespace vorn::paths
