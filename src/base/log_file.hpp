#pragma once
// The logging plug-in's file target: installs a log sink that writes every
// record at level Info and above to a rotating file in the log folder.
// Each line carries the time, the target, the level, and the source file and
// line: "[2026-12-17][02:31:11][app_lib][INFO][src/lib/app.cpp:42] text".
#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace vorn::log {

inline constexpr std::size_t LOG_FILE_MAX_BYTES = 5'242'880;
inline constexpr std::size_t LOG_ROTATED_FILES_KEPT = 3;  // rotated files kept besides the current one
inline constexpr const char* LOG_FILE_NAME = "vorn-studio.log";

// Creates the folder when needed and installs the sink (replacing any other).
// Fails with the reason when the folder or the file cannot be made.
Result<void> install_rotating_file_sink(const std::filesystem::path& folder,
                                        const std::string& file_name = LOG_FILE_NAME,
                                        std::size_t max_bytes = LOG_FILE_MAX_BYTES,
                                        std::size_t rotated_files_kept = LOG_ROTATED_FILES_KEPT);

}  // namespace vorn::log
