#pragma once
// Opening a brain folder on the running engine, which answers the id under
// which later queries reach that brain.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorn::commands::brain::sidecar {

inline constexpr std::chrono::seconds BRAIN_HTTP_TIMEOUT{15};

// The engine's reply to POST /brains/open: {"brainId": "..."} (other keys
// skipped; a missing or repeated brainId, or trailing text, fails).
Result<std::string> parse_brain_open_response(std::string_view body);

// POST /brains/open {"brainPath": brain} with the bearer token, 15 s.
Result<std::string> brain_open_on_sidecar(std::uint16_t port, const std::string& token, const std::string& brain);

}  // namespace vorn::commands::brain::sidecar
