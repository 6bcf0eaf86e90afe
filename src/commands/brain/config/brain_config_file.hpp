#pragma once
// The user's persisted brain choice, "brain-config.json" in the application's
// configuration folder: its record, its strict reading, its pretty writing
// form and the brain folder it chooses.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "ipc/app_handle.hpp"

namespace vorn::commands::brain::config {

inline constexpr const char* BRAIN_CONFIG_FILE = "brain-config.json";
inline constexpr const char* BRAIN_CONFIG_LOG_TARGET = "app_lib::commands::brain::config::brain_config_file";

struct BrainConfig {
  std::string mode;                 // "project", "global" or "custom" (compared exactly)
  std::optional<std::string> path;  // absent and null alike mean none
  bool operator==(const BrainConfig&) const = default;
};

// Strict: a repeated key, a missing "mode", a value of the wrong type or
// anything but white space after the object fails with the reader's text.
// Other keys are ignored.
Result<BrainConfig> parse_brain_config(std::string_view text);

// The pretty form: "{\n  \"mode\": \"custom\",\n  \"path\": \"/b\"\n}", the
// path only when present, no line end after the brace.
std::string serialise_brain_config(const BrainConfig& config);

// The brain folder a record chooses: "global" with a path -> <path>/.vornbrain/brain;
// "custom" with a path -> <path>/brain when that is a folder, else <path>;
// anything else, or a path empty after trimming, -> none.
std::optional<std::string> brain_dir_for_config(const BrainConfig& config);

// The brain folder that <dir>/brain-config.json chooses. An unreadable file
// (absent, not UTF-8) is silent; an invalid one is logged at Warn and ignored.
std::optional<std::string> read_brain_config_path(const std::filesystem::path& dir);

// Writes the record to <configuration folder>/brain-config.json in place,
// making the folder first.
Result<void> write_brain_config(const AppHandle& app, const BrainConfig& config);

}  // namespace vorn::commands::brain::config
