#pragma once
// What is at a path, read with one stat call; any failure (nothing there, no
// access, a name too long) counts as "no".
#include <filesystem>

namespace vorn {

// Something is at `path`, links followed (a dangling link: no).
bool path_exists(const std::filesystem::path& path);

// Something is at `path` itself, a link (dangling or not) included.
bool entry_exists_no_follow(const std::filesystem::path& path);

// A folder, or a link to one.
bool is_folder_following_links(const std::filesystem::path& path);

// A regular file, or a link to one.
bool is_regular_following_links(const std::filesystem::path& path);

}  // namespace vorn
