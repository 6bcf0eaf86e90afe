#pragma once
// Reading a whole file into memory, and the in-place write of the few small
// files whose readers expect them rewritten where they stand (everything
// else that holds state goes through atomic_file.hpp).
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace vorn {

// The bytes of the file at `path` (links are followed), or the errno of the
// failing open or read.
std::expected<std::string, int> read_whole_file(const std::string& path);

// The same, but a link at `path` itself is not followed: it fails with ELOOP.
// For files that a repository or another outside source may have committed
// as a link, before they are rewritten.
std::expected<std::string, int> read_whole_file_no_follow(const std::string& path);

// Creates the file (with `mode`, under the umask) or truncates it, and writes
// `bytes` into it; links are followed as open does. The errno of the failing
// open or write.
std::expected<void, int> write_whole_file_in_place(const std::string& path, std::string_view bytes,
                                                   mode_t mode = 0644);

}  // namespace vorn
