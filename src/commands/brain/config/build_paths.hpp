#pragma once
// Folders fixed when the program was built. They exist only on the machine
// that built it; every use tests them first.
#include <filesystem>

namespace vorn::commands::brain::config {

// The folder whose "engine/dist/bin/vornbrain.js" is the development engine
// script and whose ".vornbrain/brain" is the development brain.
std::filesystem::path brain_dev_root();

// The source tree the program was built from.
std::filesystem::path build_source_root();

}  // namespace vorn::commands::brain::config
