#pragma once
// The program's private temporary folder: "$XDG_RUNTIME_DIR/vorn" when the
// variable holds an absolute path, else "/tmp/vorn-<uid>". It is created with
// mode 0700 when missing; an existing one must be a real folder (not a link)
// owned by the current user, and is put back to mode 0700 if it was opened
// up. Files put in it are created fresh (O_EXCL | O_NOFOLLOW) with mode 0600.
#include <expected>
#include <filesystem>

namespace vorn {

// Where the folder is (whether or not it exists yet).
std::filesystem::path private_temp_dir_path();

// The folder, made or checked: its path, or the errno of the failure (EPERM when something other
// than our own folder sits at that path, ENOTDIR when it is not a folder).
std::expected<std::filesystem::path, int> private_temp_dir();

}  // namespace vorn
