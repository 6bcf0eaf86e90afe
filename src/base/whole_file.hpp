#pragma once
// Reading a whole file into memory.
#include <expected>
#include <string>

namespace vorn {

// The bytes of the file at `path` (links are followed), or the errno of the
// failing open or read.
std::expected<std::string, int> read_whole_file(const std::string& path);

}  // namespace vorn
