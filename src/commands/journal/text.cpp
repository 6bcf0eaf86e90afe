#include "commands/journal/text.hpp"

namespace vorn::commands::journal {

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  // Every character takes at least one byte.
  if (text.size() <= max_chars) return text;
  // An ASCII run is one character per byte.
  std::size_t i = ascii_prefix_length(text.substr(0, max_chars));
  std::size_t n = i;
  while (n < max_chars && i < text.size()) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++n;
  }
  return text.substr(0, i);
}

}  // namespace vorn::commands::journal
