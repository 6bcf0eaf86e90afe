#include "commands/git/text.hpp"

#include <cstddef>

namespace vorn::commands::git {
namespace {

bool is_ws_code_point(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space character at `pos`, or 0 when there is none.
std::size_t ws_len_at(std::string_view s, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(pos);
  if (c0 < 0x80) return is_ws_code_point(c0) ? 1 : 0;
  if ((c0 & 0xE0) == 0xC0 && pos + 1 < s.size() && (b(pos + 1) & 0xC0) == 0x80) {
    char32_t c = ((c0 & 0x1Fu) << 6) | (b(pos + 1) & 0x3Fu);
    return is_ws_code_point(c) ? 2 : 0;
  }
  if ((c0 & 0xF0) == 0xE0 && pos + 2 < s.size() && (b(pos + 1) & 0xC0) == 0x80 &&
      (b(pos + 2) & 0xC0) == 0x80) {
    char32_t c = ((c0 & 0x0Fu) << 12) | ((b(pos + 1) & 0x3Fu) << 6) | (b(pos + 2) & 0x3Fu);
    return is_ws_code_point(c) ? 3 : 0;
  }
  return 0;
}

// Start of the character that ends right before `end` (a lead byte search of
// at most four bytes).
std::size_t char_start_before(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  std::size_t steps = 0;
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  return i;
}

}  // namespace

std::string trim_ws(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = ws_len_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = char_start_before(text, end);
    if (start < begin) break;
    std::size_t n = ws_len_at(text, start);
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

bool has_word(std::string_view text) { return !trim_ws(text).empty(); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl + 1;
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace vorn::commands::git
