#pragma once
// A string in debug form, as error texts and markers quote it.
#include <string>
#include <string_view>

namespace vorn {

// `text` between double quotes; quotes, backslashes and control characters
// are written as escapes ("\n", "\0", "\u{1b}", ...).
std::string debug_quoted(std::string_view text);

}  // namespace vorn
