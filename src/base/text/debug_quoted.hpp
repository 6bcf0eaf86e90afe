#pragma once
// A string in debug form, as error texts and markers quote it, and the
// shortened form in which an error text quotes an argument that may be large.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// `text` between double quotes; quotes, backslashes and control characters
// are written as escapes ("\n", "\0", "\u{1b}", ...).
std::string debug_quoted(std::string_view text);

// The most bytes of an argument that an error text quotes.
inline constexpr std::size_t EXCERPT_MAX_BYTES = 200;

// `text` unchanged when it has at most EXCERPT_MAX_BYTES bytes. A longer
// text gives its first EXCERPT_MAX_BYTES bytes, cut back to the start of a
// UTF-8 character, then "…" and its whole length in bytes:
//   "/home/user/aaaa… (52428800 bytes)"
// so that an error about a huge argument stays small.
std::string excerpt(std::string_view text);

}  // namespace vorn
