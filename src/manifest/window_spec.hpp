#pragma once
#include "manifest/window_config.hpp"
#include "platform/shell.hpp"

namespace vorn::manifest {

// A window configuration as the shell honours it.
platform::WindowSpec window_spec_from(const MainWindowConfig& config);

}  // namespace vorn::manifest
