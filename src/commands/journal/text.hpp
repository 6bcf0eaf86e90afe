#pragma once
// Small text helpers of the journal.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::commands::journal {

// The longest prefix of at most `max_bytes` bytes that ends on a UTF-8
// character boundary.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

// The first `max_chars` code points of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t max_chars);

}  // namespace vorn::commands::journal
