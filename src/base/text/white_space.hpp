#pragma once
// Unicode white space in UTF-8 text: the White_Space property (tab, line
// feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that
// do not encode one of these characters are never white space.
#include <string_view>
#include <vector>

namespace vorn {

// `text` without the white space at both ends.
std::string_view trim_white_space(std::string_view text);

// True when `text` is empty or holds only white space.
bool is_blank(std::string_view text);

// The pieces of `text` between runs of white space; white space at both ends
// gives no empty piece, and blank text gives none.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace vorn
