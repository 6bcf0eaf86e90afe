#pragma once
// Text helpers for what git prints: trimming and line splitting.
#include <string>
#include <string_view>
#include <vector>

namespace vorn::commands::git {

// `text` without the Unicode white space (White_Space property: tab, line
// feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at both
// ends. Expects UTF-8; bytes that do not form white space are kept.
std::string trim_ws(std::string_view text);

// True when `text` holds at least one character that is not white space.
bool has_word(std::string_view text);

// Lines of `text` split at "\n": a "\r" right before the "\n" is dropped, and
// a last line without "\n" counts as a line (an empty text has no lines).
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace vorn::commands::git
