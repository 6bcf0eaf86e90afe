/*
 * Reads and writes the saved brain choice and turns it into a folder. Reading goes from file bytes
 * through a UTF-8 check and the strict parser to brain_dir_for_config; a failure on the way gives
 * no folder, so a caller can go on to its next source. Writing reports its failures as text
 * instead.
 */
#include "commands/brain/config/brain_config_file.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "base/whole_file.hpp"
#include "ipc/record.hpp"
#include "ipc/strict_json.hpp"
#include "ipc/value.hpp"

namespace vorn::commands::brain::config {

namespace fs = std::filesystem;
using nlohmann::json;

Result<BrainConfig> parse_brain_config(std::string_view text) {
  auto doc = ipc::parse_json_strict(text);
  if (!doc) return err(doc.error());
  // Tested before the key lookups below, since valid JSON such as [] or 5 has no keys to find.
  if (!doc->is_object()) return err(ipc::invalid_type_text(*doc, "struct BrainConfig"));
  BrainConfig out;
  auto mode = doc->find("mode");
  // The mode is checked before the path, so {"path": 5} fails for the missing mode and not for the
  // path's type.
  if (mode == doc->end()) return err(ipc::missing_field_text("mode"));
  auto m = ipc::read_string(*mode);
  if (!m) return err(m.error());
  out.mode = std::move(*m);
  auto path = doc->find("path");
  if (path != doc->end() && !path->is_null()) {
    auto p = ipc::read_string(*path);
    if (!p) return err(p.error());
    out.path = std::move(*p);
  }
  return out;
}

std::string serialise_brain_config(const BrainConfig& config) {
  ipc::JsonWriter w(true);
  w.begin_object().field("mode", config.mode).field_if("path", config.path).end_object();
  return w.take();
}

std::optional<std::string> brain_dir_for_config(const BrainConfig& config) {
  if (!config.path) return std::nullopt;
  // Trimming comes before the mode is looked at: " /data " with "global" gives
  // /data/.vornbrain/brain, and a blank path gives none in any mode.
  const std::string trimmed(trim_white_space(*config.path));
  if (trimmed.empty()) return std::nullopt;
  if (config.mode == "global") return utf8_lossy((fs::path(trimmed) / ".vornbrain" / "brain").string());
  if (config.mode == "custom") {
    const fs::path nested = fs::path(trimmed) / "brain";
    std::error_code ec;
    // The error code keeps a missing or unreadable folder from throwing; it counts as not being a
    // folder, and the given path is then used as the brain itself.
    if (fs::is_directory(nested, ec)) return utf8_lossy(nested.string());
    return trimmed;
  }
  return std::nullopt;
}

std::optional<std::string> read_brain_config_path(const fs::path& dir) {
  const fs::path file = dir / BRAIN_CONFIG_FILE;
  auto text = read_whole_file(file.string());
  if (!text || !utf8_valid(*text)) return std::nullopt;
  auto config = parse_brain_config(*text);
  if (!config) {
    VLOG_WARN(BRAIN_CONFIG_LOG_TARGET, "brain-config.json at {} is invalid JSON: {} \u2014 ignoring",
              utf8_lossy(file.string()), config.error());
    return std::nullopt;
  }
  return brain_dir_for_config(*config);
}

Result<void> write_brain_config(const AppHandle& app, const BrainConfig& config) {
  const fs::path& folder = app.paths().config;
  // With an empty folder the file name alone would remain, and the record would land in the
  // working directory.
  if (folder.empty()) return err("could not resolve app config directory: the configuration folder is unknown");
  const fs::path file = folder / BRAIN_CONFIG_FILE;
  std::error_code ec;
  // A folder that already exists is no error here, so repeated writes pass through.
  fs::create_directories(folder, ec);
  if (ec) return errf("failed to create config dir {}: {}", utf8_lossy(folder.string()), os_error_text(ec.value()));
  const std::string bytes = serialise_brain_config(config);
  // Written in place, as the file has always been: readers take whatever
  // stands there at the moment they read.
  if (auto w = write_whole_file_in_place(file.string(), bytes); !w) {
    return errf("failed to write {}: {}", utf8_lossy(file.string()), os_error_text(w.error()));
  }
  return {};
}

}  // namespace vorn::commands::brain::config
