/*
 * Copies an environment variable's value, keeping set-but-empty apart from unset.
 */
#include "base/env.hpp"

#include <cstdlib>

namespace vorn {

std::optional<std::string> real_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace vorn
