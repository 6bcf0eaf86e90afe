#pragma once
// Message digests as text.
#include <string>
#include <string_view>

namespace vorn {

// SHA-1 of the bytes as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace vorn
