#pragma once
// UTF-8 checks for text that comes from outside (files, the environment,
// paths): strict validation, and a lossy conversion that replaces every
// invalid sequence by U+FFFD.
#include <string>
#include <string_view>

namespace vorn {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every byte that does not begin a well-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace vorn
