/*
 * Compares paths as text, whichever separator or Windows prefix they use. Input is first brought
 * to a backslash form without its verbatim prefix; from there it becomes either a flat lower-case
 * key or a list of components matched one by one.
 */
#include "base/paths/path_keys.hpp"

#include <vector>

#include "base/text/case.hpp"

namespace vorn::paths {

namespace {

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so "é" counts as one.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string replace_all(std::string_view s, char from, char to) {
  std::string out(s);
  for (char& c : out)
    if (c == from) c = to;
  return out;
}

struct Components {
  int leading = 0;  // 0: relative, 1: rooted ("\x"), 2: share ("\\server")
  std::vector<std::string> parts;
  bool has_dotdot = false;
};

// Splits a backslash form into its components; empty and "." components
// drop out as they do in any path walk.
Components split_backslash(std::string_view s) {
  Components c;
  size_t i = 0;
  while (i < s.size() && s[i] == '\\') ++i;
  c.leading = i == 0 ? 0 : (i == 1 ? 1 : 2);
  // The bound includes s.size() so that the last component is handled too. "\\srv\a\" gives
  // leading 2 and the parts "srv" and "a"; the empty tail is dropped.
  while (i <= s.size()) {
    size_t end = s.find('\\', i);
    if (end == std::string_view::npos) end = s.size();
    std::string_view part = s.substr(i, end - i);
    if (part == "..") c.has_dotdot = true;
    if (!part.empty() && part != ".") c.parts.emplace_back(part);
    i = end + 1;
  }
  return c;
}

bool windows_form(std::string_view backslashed) {
  if (backslashed.size() >= 2 && backslashed[1] == ':') {
    char d = backslashed[0];
    return (d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z');
  }
  return backslashed.size() >= 2 && backslashed[0] == '\\' && backslashed[1] == '\\';
}

}  // namespace

std::string strip_verbatim_prefix(std::string_view path) {
  // The longer prefix is tested first because it also begins with "\\?\"; the other order would
  // leave "UNC\server" behind.
  if (path.size() >= 8 && path.substr(0, 8) == "\\\\?\\UNC\\") return "\\\\" + std::string(path.substr(8));
  if (path.size() >= 4 && path.substr(0, 4) == "\\\\?\\") return std::string(path.substr(4));
  return std::string(path);
}

std::string to_backslash_path(std::string_view path) {
  return strip_verbatim_prefix(replace_all(path, '/', '\\'));
}

std::string path_compare_key(std::string_view path) {
  // "C:\" becomes "C:/", three characters, and keeps its slash, while "C:\a\" has five and loses
  // it.
  std::string key = replace_all(to_backslash_path(path), '\\', '/');
  while (char_count(key) >= 4 && key.back() == '/') key.pop_back();
  return unicode_lowercase(key);
}

bool is_in_mission_worktrees(std::string_view root, std::string_view path) {
  std::string r = to_backslash_path(root);
  std::string p = to_backslash_path(path);
  if (windows_form(r)) {
    r = unicode_lowercase(r);
    p = unicode_lowercase(p);
  }
  Components pc = split_backslash(p);
  // Nothing is resolved here, so a ".." could lead back out of the folder although the leading
  // parts match.
  if (pc.has_dotdot) return false;
  Components rc = split_backslash(r);
  rc.parts.push_back(".vorn");
  rc.parts.push_back("worktrees");
  if (pc.leading != rc.leading) return false;
  // An equal count could at best be the worktrees folder itself, so at least one more component is
  // required.
  if (pc.parts.size() <= rc.parts.size()) return false;
  for (size_t i = 0; i < rc.parts.size(); ++i)
    if (pc.parts[i] != rc.parts[i]) return false;
  return true;
}

}  // namespace vorn::paths
