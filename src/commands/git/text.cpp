/*
 * Trims and splits git's output, leaving the question of what counts as white space to the shared
 * text helpers.
 */
#include "commands/git/text.hpp"

#include <cstddef>

#include "base/text/white_space.hpp"

namespace vorn::commands::git {

std::string trim_ws(std::string_view text) { return std::string(trim_white_space(text)); }

bool has_word(std::string_view text) { return !is_blank(text); }

// The returned views point into `text`, which must outlive them. Empty lines are kept, so a blank
// line between two others yields an empty view.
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
