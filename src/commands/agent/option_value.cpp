/*
 * Refuses argument values that start with '-'; the list form applies the single check to each
 * element and returns the first refusal.
 */
#include "commands/agent/option_value.hpp"

#include <fmt/core.h>

namespace vorn::commands::agent {

Result<void> refuse_option_like(std::string_view command, std::string_view what, std::string_view value) {
  // An empty value passes, and testing for it first keeps front() off an empty view.
  if (value.empty() || value.front() != '-') return {};
  return errf("{}: the {} '{}' begins with '-' and would be read as an option", command, what, value);
}

Result<void> refuse_option_like(std::string_view command, std::string_view what,
                                const std::optional<std::vector<std::string>>& values) {
  if (!values) return {};
  for (const auto& v : *values)
    if (auto r = refuse_option_like(command, what, v); !r) return r;
  return {};
}

}  // namespace vorn::commands::agent
