#include "commands/brain/project_gitignore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "base/whole_file.hpp"

namespace vorn::commands::brain {

namespace {

constexpr const char* TARGET = "app_lib::commands::brain::project_gitignore";
constexpr std::array<std::string_view, 2> REQUIRED = {".vorn/", ".vornbrain/"};

enum class ReadOutcome { Ok, Missing, Failed };

ReadOutcome read_file(const std::string& path, std::string& out, std::string& error) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    if (bytes.error() == ENOENT) return ReadOutcome::Missing;
    error = std::strerror(bytes.error());
    return ReadOutcome::Failed;
  }
  out = std::move(*bytes);
  if (!utf8_valid(out)) {
    error = INVALID_UTF8_TEXT;
    return ReadOutcome::Failed;
  }
  return ReadOutcome::Ok;
}

}  // namespace

void ensure_project_gitignore_excludes_scaffolding(const std::string& root) {
  std::string path = (std::filesystem::path(root) / ".gitignore").string();
  std::string text, error;
  switch (read_file(path, text, error)) {
    case ReadOutcome::Ok:
    case ReadOutcome::Missing:
      break;
    case ReadOutcome::Failed:
      VLOG_WARN(TARGET, "ensure_project_gitignore_excludes_scaffolding: failed to read {}: {} — leaving it untouched",
                path, error);
      return;
  }
  std::vector<std::string_view> missing;
  for (auto required : REQUIRED) {
    bool present = false;
    std::string_view rest = text;
    while (!present) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (trim_white_space(line) == required) present = true;
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    if (!present) missing.push_back(required);
  }
  if (missing.empty()) return;
  std::string updated = text;
  if (!updated.empty() && updated.back() != '\n') updated += '\n';
  for (auto line : missing) {
    updated += line;
    updated += '\n';
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  std::size_t done = 0;
  while (ok && done < updated.size()) {
    ssize_t n = ::write(fd, updated.data() + done, updated.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  int e = ok ? 0 : errno;
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    VLOG_WARN(TARGET, "ensure_project_gitignore_excludes_scaffolding: failed to write {}: {}", path,
              std::strerror(e));
  }
}

}  // namespace vorn::commands::brain
