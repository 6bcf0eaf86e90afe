#pragma once
// UTF-8 helpers for bytes that come from outside (child output, files).
#include <string>
#include <string_view>

namespace vorn {

// Decodes `bytes` as UTF-8, replacing each invalid sequence by U+FFFD: a
// maximal prefix of a valid sequence that breaks off becomes one replacement
// character, and every other stray byte (a lone continuation byte, for one)
// becomes one of its own.
std::string utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool utf8_valid(std::string_view bytes);

}  // namespace vorn
