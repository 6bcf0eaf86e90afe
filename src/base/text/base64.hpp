#pragma once
// Base64 text as it comes from outside (a web page, a script).
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vorn {

// The bytes of standard Base64 text with padding; none when `text` is not
// valid Base64.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace vorn
