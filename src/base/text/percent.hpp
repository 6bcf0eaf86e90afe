#pragma once
// Percent-encoding of a value placed in a URL path or query.
#include <string>
#include <string_view>

namespace vorn {

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" becomes "%"
// and two upper-case hexadecimal digits ("a b" -> "a%20b").
std::string percent_encode(std::string_view bytes);

}  // namespace vorn
