#pragma once
// The set-up hook: runs once on the loop thread after the window "main"
// exists and before any event or call is handled. In this order: the
// updater, operating-system, deep-link and logging steps (the only ones whose
// failure ends the start), the migration report and the start mode in the
// log, the boot deferral (90 s in safe mode or with less than 7 % of physical
// memory available), the view recovery and the startup watchdog, the two
// folder variables for every child process, the project registry, the
// journal, then the background services in their fixed order.
#include <cstdint>

#include "ipc/app_handle.hpp"
#include "lib/boot_services.hpp"
#include "base/result.hpp"

namespace vorn {

inline constexpr const char* APP_CONFIG_DIR_ENV = "VORN_APP_CONFIG_DIR";
inline constexpr const char* APP_LOCAL_DATA_DIR_ENV = "VORN_APP_LOCAL_DATA_DIR";

// What the hook decided; for the caller's tests and diagnostics.
struct SetupOutcome {
  std::uint64_t deferral_secs = 0;
};

// Fails only with the error of one of the four first steps.
Result<SetupOutcome> setup_app(const AppHandle& app, const BootServices& services);

// Publish the folder in the environment of every child started from now on
// (through `services.set_child_env`; never setenv while threads run).
void export_app_config_dir_env(const BootServices& services, const std::filesystem::path& folder);
void export_app_local_data_dir_env(const BootServices& services, const std::filesystem::path& folder);

}  // namespace vorn
