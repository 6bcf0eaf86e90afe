/*
 * Wraps the two folders the build defines as macros; compilation stops if either is missing.
 */
#include "commands/brain/config/build_paths.hpp"

#ifndef VORN_BRAIN_DEV_ROOT
#error "VORN_BRAIN_DEV_ROOT is set by the build"
#endif
#ifndef VORN_SOURCE_ROOT
#error "VORN_SOURCE_ROOT is set by the build"
#endif

namespace vorn::commands::brain::config {

std::filesystem::path brain_dev_root() { return VORN_BRAIN_DEV_ROOT; }

std::filesystem::path build_source_root() { return VORN_SOURCE_ROOT; }

}  // namespace vorn::commands::brain::config
