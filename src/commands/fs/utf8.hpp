#pragma once
// UTF-8 checks for file contents and names: strict validation, and the lossy
// decoding that replaces every maximal invalid sequence with U+FFFD.
#include <string>
#include <string_view>

namespace vorn::commands::fs {

// The text a strict UTF-8 read fails with.
inline constexpr const char* INVALID_UTF8_TEXT = "stream did not contain valid UTF-8";

bool is_valid_utf8(std::string_view bytes);

// Valid sequences are copied; each maximal invalid subpart (a lone byte, or
// the valid start of a sequence cut short) becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vorn::commands::fs
