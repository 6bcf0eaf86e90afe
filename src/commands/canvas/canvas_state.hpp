#pragma once
// The canvas state of the web interface: one text per allowed key, kept
// byte for byte in "<local data>/canvas/<key>.json" and replaced only whole
// (written to "<key>.json.tmp", then renamed). The text is never parsed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "ipc/app_handle.hpp"

namespace vorn::commands::canvas {

// The allowed keys, in the order the messages list them.
inline constexpr std::string_view CANVAS_KEYS[] = {"layout", "chains"};

// "<local data>/canvas", not created here; or
// "canvas_state: app_local_data_dir failed: {}".
Result<std::filesystem::path> canvas_state_dir(const AppHandle& app);

// "canvas_state: unknown key '{}' (allowed: layout, chains)" for any other key.
Result<void> validate_canvas_key(std::string_view key);

// The stored text, or nothing when the key was never saved.
Result<std::optional<std::string>> canvas_state_load(const AppHandle& app, const std::string& key);

Result<void> canvas_state_save(const AppHandle& app, const std::string& key, const std::string& json);

}  // namespace vorn::commands::canvas
