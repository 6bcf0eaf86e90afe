#pragma once
// The updater's commands: the check and the download (asynchronous), and the
// status, the user's two choices, dropping the staged installer and the
// restart that applies it.
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/records/updater.hpp"
#include "ipc/states.hpp"

namespace vorn::updater_service {

inline constexpr const char* DOWNLOAD_PROGRESS_EVENT = "updater://download-progress";
inline constexpr const char* STAGED_EVENT = "updater://staged";

// The local profile folder, or "could not resolve app data dir: {}".
Result<std::filesystem::path> updater_data_dir(const AppHandle& app);

Result<ipc::records::UpdateCheckResult> updater_check(const AppHandle& app);
Result<ipc::records::UpdateDownloadResult> updater_download(const AppHandle& app,
                                                           const std::shared_ptr<UpdaterRuntimeState>& runtime);
Result<ipc::records::UpdaterStatus> updater_state(const AppHandle& app,
                                                  const std::shared_ptr<UpdaterRuntimeState>& runtime);
Result<void> updater_set_auto(const AppHandle& app, bool enabled);
Result<void> updater_ignore_version(const AppHandle& app, const std::string& version);
Result<void> updater_clear_staged(const AppHandle& app);
// Ends the application through its normal exit and starts it again.
Result<void> request_restart_for_staged_update(const AppHandle& app);

}  // namespace vorn::updater_service
