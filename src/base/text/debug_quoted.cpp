#include "base/text/debug_quoted.hpp"

#include <fmt/format.h>

namespace vorn {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string excerpt(std::string_view text) {
  if (text.size() <= EXCERPT_MAX_BYTES) return std::string(text);
  // Step back over continuation bytes (10xxxxxx) so that no character is
  // split; a character takes at most four bytes, so at most three steps.
  std::size_t cut = EXCERPT_MAX_BYTES;
  for (int steps = 0; steps < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++steps) {
    --cut;
  }
  return fmt::format("{}… ({} bytes)", text.substr(0, cut), text.size());
}

}  // namespace vorn
