#include "base/text/white_space.hpp"

#include <cstddef>

namespace vorn {
namespace {

// Length of the white-space character at the start (or end, when `back`) of
// `s`, or 0 when there is none.
std::size_t white_space_len(std::string_view s, bool back) {
  static constexpr std::string_view MULTI[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  if (s.empty()) return 0;
  char c = back ? s.back() : s.front();
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
  for (auto m : MULTI) {
    if (back ? s.ends_with(m) : s.starts_with(m)) return m.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_len(text, false)) text.remove_prefix(n);
  while (std::size_t n = white_space_len(text, true)) text.remove_suffix(n);
  return text;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  // No white-space sequence starts with a continuation byte, so a byte-wise
  // scan never finds one inside another character.
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    if (std::size_t n = white_space_len(text.substr(i), false)) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace vorn
