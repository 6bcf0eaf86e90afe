#pragma once
// Reading a controller's reply line, shared by the plain and recipe commands.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vorn::commands::browser {

// The reply as JSON; a text that is not JSON fails with `prefix` followed by
// the reader's error.
inline Result<nlohmann::json> parse_reply(std::string_view line, std::string_view prefix) {
  try {
    return nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return err(std::string(prefix) + e.what());
  }
}

}  // namespace vorn::commands::browser
