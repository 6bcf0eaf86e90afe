#pragma once
// Errors are values: an operation returns its result or the exact error text
// that the interface shows.
#include <expected>
#include <string>
#include <utility>

#include <fmt/core.h>

namespace vorn {

template <class T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> err(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

template <class... Args>
std::unexpected<std::string> errf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<std::string>(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vorn
