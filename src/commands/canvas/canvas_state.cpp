/*
 * Keeps the canvas texts as files, one for each allowed key. Load and save both resolve the folder
 * first and then check the key, before it becomes part of a file name, so no caller's text can
 * lead to another path. Saving makes the folder when needed and replaces the file through a
 * temporary one; loading insists on UTF-8, and failures come back as text that names the failed
 * step.
 */
#include "commands/canvas/canvas_state.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/core.h>

#include "base/atomic_file.hpp"
#include "base/text/utf8.hpp"
#include "base/whole_file.hpp"
#include "base/text/debug_quoted.hpp"

namespace vorn::commands::canvas {
namespace {

namespace fs = std::filesystem;

// Joins the system's message and its number; on Linux, code 2 gives "No such file or directory (os
// error 2)".
std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

std::string allowed_keys() {
  std::string out;
  for (auto k : CANVAS_KEYS) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

// Reads the whole file; an error is the system's text.
Result<std::string> read_whole(const fs::path& path) {
  auto out = read_whole_file(path);
  if (!out) return err(os_error_text(out.error()));
  if (!utf8_valid(*out)) return err(INVALID_UTF8_TEXT);
  return std::move(*out);
}

}  // namespace

Result<fs::path> canvas_state_dir(const AppHandle& app) {
  const auto& local = app.paths().local_data;
  if (!local) {
    return errf("canvas_state: app_local_data_dir failed: {}", "the local data folder could not be resolved");
  }
  return *local / "canvas";
}

Result<void> validate_canvas_key(std::string_view key) {
  for (auto k : CANVAS_KEYS) {
    // The match is exact, so "Layout" or an empty key is refused. The message shows an excerpt of
    // the key, since the caller may send a text of any length.
    if (key == k) return {};
  }
  return errf("canvas_state: unknown key '{}' (allowed: {})", excerpt(key), allowed_keys());
}

Result<std::optional<std::string>> canvas_state_load(const AppHandle& app, const std::string& key) {
  auto dir = canvas_state_dir(app);
  if (!dir) return err(dir.error());
  if (auto ok = validate_canvas_key(key); !ok) return err(ok.error());
  fs::path file = *dir / (key + ".json");
  struct stat st;
  // A key without a file is an ordinary state, answered with an empty optional so the caller can
  // tell it from a saved empty text.
  if (::stat(file.c_str(), &st) != 0) return std::optional<std::string>{};
  auto text = read_whole(file);
  if (!text) return errf("canvas_state_load: read failed for '{}': {}", file.string(), text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<void> canvas_state_save(const AppHandle& app, const std::string& key, const std::string& json) {
  auto dir = canvas_state_dir(app);
  if (!dir) return err(dir.error());
  if (auto ok = validate_canvas_key(key); !ok) return err(ok.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) {
    return errf("canvas_state_save: create_dir_all failed for '{}': {}", dir->string(),
                os_error_text(ec.value()));
  }
  fs::path file = *dir / (key + ".json");
  auto saved = write_file_atomically(file, json, {.mode = 0644, .fixed_temp_suffix = ".tmp"});
  if (saved) return {};
  const auto& e = saved.error();
  // Tells the two stages apart: before the rename only the temporary file is involved, so the
  // message names that one alone; a failed rename names both paths.
  if (failed_before_rename(e)) {
    return errf("canvas_state_save: write failed for '{}': {}", e.temp.string(), os_error_text(e.code));
  }
  return errf("canvas_state_save: rename failed '{}' -> '{}': {}", e.temp.string(), file.string(),
              os_error_text(e.code));
}

}  // namespace vorn::commands::canvas
