/*
 * Finds the program a bare name stands for by trying each folder of a PATH value in order. The
 * first match comes back as a full path; without one the name is returned unchanged, so a result
 * equal to the input means nothing was found.
 */
#include "platform/process/path_search.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/text/utf8.hpp"

namespace vorn::platform {

namespace {

bool executable_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Folders can pass the X_OK test too, hence the check for a regular file.
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string resolve_executable_in(std::string_view name, std::string_view path_value) {
  // The bare name is tried last, so "tool.exe" wins over "tool" in the same folder, while an
  // earlier folder wins whatever the suffix.
  static constexpr const char* SUFFIXES[] = {".cmd", ".exe", ".bat", ""};
  if (name.empty()) return std::string(name);
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    std::string_view dir = path_value.substr(start, end - start);
    // Empty and relative entries would depend on the working directory and are skipped.
    if (!dir.empty() && dir.front() == '/') {
      std::string base(dir);
      if (base.back() != '/') base.push_back('/');
      base.append(name);
      for (const char* suffix : SUFFIXES) {
        std::string candidate = base + suffix;
        if (executable_file(candidate)) return candidate;
      }
    }
    start = end + 1;
  }
  return std::string(name);
}

std::string resolve_executable_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path || !utf8_valid(path)) return std::string(name);
  return resolve_executable_in(name, path);
}

}  // namespace vorn::platform
