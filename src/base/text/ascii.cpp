/*
 * Works on single bytes and changes or folds only A-Z, so the bytes of multi-byte UTF-8 characters
 * pass through untouched. The trimming functions return views into the caller's text, which must
 * outlive them.
 */
#include "base/text/ascii.hpp"

namespace vorn {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != lower(prefix[i])) return false;
  return true;
}

bool has_control_characters(std::string_view text) {
  // Read as unsigned: where char is signed, bytes from 0x80 up would be negative and pass for
  // control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string_view trim_bytes_start(std::string_view text, std::string_view set) {
  while (!text.empty() && set.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  return text;
}

std::string_view trim_bytes_end(std::string_view text, std::string_view set) {
  while (!text.empty() && set.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

std::string_view trim_bytes(std::string_view text, std::string_view set) {
  // Text made up wholly of set bytes is already empty after the first trim.
  return trim_bytes_end(trim_bytes_start(text, set), set);
}

}  // namespace vorn
