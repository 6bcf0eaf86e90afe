/*
 * Scans the bytes once with a depth counter instead of recursion, so the check itself cannot run
 * out of stack.
 */
#include "base/text/json_nesting.hpp"

namespace vorn {

bool json_nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    switch (text[i]) {
      // A backslash skips the byte after it, so an escaped quote does not end the string.
      case '"':
        // Skip the string: brackets inside it do not count.
        for (++i; i < n && text[i] != '"'; ++i)
          if (text[i] == '\\') ++i;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // Surplus closing brackets must not wrap the unsigned depth.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace vorn
