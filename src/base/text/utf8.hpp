#pragma once
// UTF-8 helpers for bytes that come from outside (child output, files).
#include <cstddef>
#include <optional>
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

// Length of the well-formed UTF-8 sequence that starts at `bytes[i]`, or 0
// when none starts there.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// The code point that starts at `text[i]` in well-formed UTF-8 text; `i`
// moves past it.
char32_t utf8_next_code_point(std::string_view text, std::size_t& i);

// The text a strict UTF-8 read fails with.
inline constexpr const char* INVALID_UTF8_TEXT = "stream did not contain valid UTF-8";

// How many UTF-16 code units the UTF-8 text takes (two for a character
// beyond U+FFFF); nothing when it is not well-formed UTF-8.
std::optional<std::size_t> utf16_units(std::string_view text);

}  // namespace vorn
