#pragma once
// Reading the process environment through a replaceable reader, so that code
// which picks folders from variables can be tested with a made-up environment.
#include <functional>
#include <optional>
#include <string>

namespace vorn {

using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// The variable's value from the real environment, or nothing when unset.
std::optional<std::string> real_env(const char* name);

}  // namespace vorn
