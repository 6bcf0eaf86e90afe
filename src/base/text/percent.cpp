/*
 * Encodes byte by byte, so a multi-byte UTF-8 character becomes several escapes: "é" (C3 A9) gives
 * "%C3%A9".
 */
#include "base/text/percent.hpp"

namespace vorn {

std::string percent_encode(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    // Unsigned, because a negative char would shift to a negative index into HEX.
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (kept) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace vorn
