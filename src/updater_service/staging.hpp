#pragma once
// Staging a downloaded installer whose signature was already verified: the
// bytes become "Vorn_<version>_x64-setup.exe" in the "updates" folder (an
// executable file of ours), the state records it with its SHA-256 and
// `attempts` 0, and every other installer in the folder is deleted. Staging
// never starts the installer.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "updater_service/state_file.hpp"

namespace vorn::updater_service {

inline constexpr std::string_view PRODUCT_NAME = "Vorn";
inline constexpr std::string_view LOG_TARGET = "app_lib::updater_service";

// "Vorn_<version>_x64-setup.exe", the version as given.
std::string installer_file_name(std::string_view version);

// True for a plain file name: not empty, no "/" and no "..". A staged
// record's `file` is joined with the "updates" folder only when it is one.
bool is_plain_file_name(std::string_view name);

// Writes the installer and records it; fails with
// "stage: '{}' is not valid semver: {}", "stage: create_dir_all({}) failed: {}",
// "stage: write({}) failed: {}" or the state save's own text.
Result<StagedUpdate> stage(const std::filesystem::path& local_profile, std::string_view version,
                           std::string_view bytes, const std::optional<std::string>& notes);

// The same for an installer already downloaded and verified into `file` in
// the "updates" folder (Updater::download), with its SHA-256: the file is
// made executable and renamed into place, never copied. Fails with the texts
// of `stage`, "stage: rename({}) failed: {}" for the move; the downloaded
// file is removed on failure.
Result<StagedUpdate> stage_downloaded(const std::filesystem::path& local_profile, std::string_view version,
                                      const std::filesystem::path& file, const std::string& sha256,
                                      const std::optional<std::string>& notes);

}  // namespace vorn::updater_service
