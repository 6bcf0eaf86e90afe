#pragma once
// The set-up's own services (the deep links, the log file, what is logged
// once the log file exists, the boot deferral, the folders given to every
// child process), the services of subjects whose folders take none yet, and
// `boot_service_list`, every service of this build in the order the set-up
// starts them (the exit clean-up stops them in reverse).
//
// HOW A MODULE PLUGS IN. A subject contributes its service as a function
// returning a `Service` (ipc/service.hpp) in its own folder; add that
// function at its place in `boot_service_list` (boot_services.cpp).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/service.hpp"
#include "migration/migration.hpp"

namespace vorn {

inline constexpr std::uint64_t BOOT_DEFERRAL_SECS = 90;

inline constexpr const char* APP_CONFIG_DIR_ENV = "VORN_APP_CONFIG_DIR";
inline constexpr const char* APP_LOCAL_DATA_DIR_ENV = "VORN_APP_LOCAL_DATA_DIR";

// The name of the logging step: the set-up's own records are kept until it
// installed the log file (lib/setup_run.hpp).
inline constexpr const char* LOGGING_SERVICE = "logging plug-in";

// Physical memory, in bytes.
struct MemoryReading {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// Physical memory from /proc/meminfo (MemTotal, MemAvailable); none when unreadable.
std::optional<MemoryReading> read_physical_memory();

// The deferral in seconds for a start mode and a memory reading: 90 in safe
// mode or when available MB < total MB * 7 / 100 (truncated), else 0.
struct BootDeferral {
  std::uint64_t secs = 0;
  bool high_pressure = false;
  std::uint64_t available_mb = 0;
};
BootDeferral boot_deferral(bool safe_mode, const std::optional<MemoryReading>& memory);

// The longest the brain engine's start waits for the window's first page.
inline constexpr std::chrono::milliseconds FIRST_PAGE_WAIT_LIMIT{10000};

// Returns once the "main" view has finished loading its first page, the exit
// clean-up has begun, or `limit` has passed, whichever comes first; sleeps on
// `clock` between looks.
void wait_for_main_page_load(std::chrono::milliseconds limit, const Clock& clock);

// ---- the set-up's own services

// Registers the "vorn" link schemes for this program.
Service deep_link_service();
// Installs the log file sink; records are written from then on.
Service logging_service();
// Logs the profile migration's report.
Service migration_report_service(migration::MigrationReport report);
// Logs how the previous run ended.
Service start_mode_service();
// Decides the deferral of the non-critical background services (safe mode,
// or the memory `read_memory` finds) and logs it; the services after it
// read it from their context.
Service boot_deferral_service(std::function<std::optional<MemoryReading>()> read_memory = read_physical_memory);
// Gives every child started from now on VORN_APP_CONFIG_DIR and
// VORN_APP_LOCAL_DATA_DIR, through `set_child_env` (the process layer's
// overlay when empty; never setenv while threads run).
Service child_env_service(std::function<void(const std::string& name, const std::string& value)> set_child_env = {});

// ---- the list

struct BootOptions {
  // False for a program that is not the one the "vorn" links should open.
  bool register_url_scheme = true;
  // The brain engine waits for the window's first page before it starts.
  bool page_first = false;
  migration::MigrationReport migration;
};

// Every service of this build, in start order.
ServiceList boot_service_list(const BootOptions& options);

}  // namespace vorn
