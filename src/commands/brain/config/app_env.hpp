#pragma once
// The environment as the brain service reads it. The set-up hook publishes
// the application's folders and the engine's location for every child
// through the process layer's child overlay (never setenv in this threaded
// program); the brain service reads those the same way a child sees them:
// the overlay first, then the inherited environment.
#include <optional>
#include <string>

#include "base/env.hpp"

namespace vorn::commands::brain::config {

// The variable's value, or nothing when it is unset.
std::optional<std::string> app_env_var(const char* name);

// For tests: every later read goes through `reader` (an empty reader restores
// the real one); answers the reader it replaces.
EnvReader set_app_env_reader_for_test(EnvReader reader);

}  // namespace vorn::commands::brain::config
