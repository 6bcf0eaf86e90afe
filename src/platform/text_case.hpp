#pragma once
// Unicode case mapping for ordering and comparing names.
#include <string>
#include <string_view>

namespace vorn::platform {

// The full Unicode lower-case mapping of a UTF-8 text (not ASCII only).
// Invalid UTF-8 is first decoded lossily (U+FFFD).
std::string unicode_lowercase(std::string_view text);

}  // namespace vorn::platform
