#pragma once
// ASCII-only text checks for names that are ASCII by definition (URL schemes,
// command names): no locale, no Unicode tables.
#include <string>
#include <string_view>

namespace vorn {

// `text` with A-Z mapped to a-z; every other byte as it is.
std::string ascii_lowercase(std::string_view text);

// True when `text` starts with `prefix`, A-Z and a-z counted the same.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// True when `text` holds a C0 control character (U+0000..U+001F) or DEL.
bool has_control_characters(std::string_view text);

// `text` without the bytes of `set` at its start, at its end, or at both
// ends: for the fixed blanks of a format (" \t" in a header or a key file,
// " \t\n\r\f" in a policy). Unicode white space: trim_white_space.
std::string_view trim_bytes_start(std::string_view text, std::string_view set);
std::string_view trim_bytes_end(std::string_view text, std::string_view set);
std::string_view trim_bytes(std::string_view text, std::string_view set);

}  // namespace vorn
