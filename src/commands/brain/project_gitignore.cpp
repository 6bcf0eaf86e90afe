/*
 * Appends the missing folder lines to a project's ".gitignore" and replaces the file in one atomic
 * write. It reads the whole text, checks each required line against it, and writes only if at
 * least one is absent, so a second call on the same project changes nothing. A file that exists
 * but can't be read is left alone, because writing it anew would lose its content.
 */
#include "commands/brain/project_gitignore.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "base/whole_file.hpp"

namespace vorn::commands::brain {

namespace {

constexpr const char* TARGET = "app_lib::commands::brain::project_gitignore";
constexpr std::array<std::string_view, 2> REQUIRED = {".vorn/", ".vornbrain/"};

// Missing is kept apart from Failed because an absent file is a normal case: the text stays empty,
// both lines count as missing and a new file is created.
enum class ReadOutcome { Ok, Missing, Failed };

// A ".gitignore" committed as a link is never read or written through: it
// could point anywhere outside the project.
ReadOutcome read_file(const std::string& path, std::string& out, std::string& error) {
  auto bytes = read_whole_file_no_follow(path);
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
      // The whole line must match once white space is trimmed: " .vorn/ " counts, while ".vorn" or
      // "/.vorn/" does not and leads to the line being added.
      if (trim_white_space(line) == required) present = true;
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    if (!present) missing.push_back(required);
  }
  if (missing.empty()) return;
  std::string updated = text;
  // Closes an unfinished last line first. "build" becomes "build", ".vorn/", ".vornbrain/" on
  // three lines; without this the first entry would be glued on as "build.vorn/".
  if (!updated.empty() && updated.back() != '\n') updated += '\n';
  for (auto line : missing) {
    updated += line;
    updated += '\n';
  }
  // Replaced as a whole (no link followed); an existing file keeps its mode.
  AtomicWriteOptions options;
  options.mode = 0644;
  struct stat st {};
  // The mask drops the file type bits and keeps the permissions: 0100600 & 07777 = 0600. A new
  // file gets 0644.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) options.mode = st.st_mode & 07777;
  auto written = write_file_atomically(path, updated, options);
  if (!written) {
    VLOG_WARN(TARGET, "ensure_project_gitignore_excludes_scaffolding: failed to write {}: {}", path,
              std::strerror(written.error().code));
  }
}

}  // namespace vorn::commands::brain
