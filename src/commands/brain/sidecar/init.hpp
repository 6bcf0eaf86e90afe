#pragma once
// Whether a brain folder is initialised, the failure marker that keeps a
// failed initialisation from being retried in a tight loop, the copy of an
// older layout's configuration, and run_brain_init, which runs the engine's
// "init" verb with its cool-down and its three attempts.
//
// A brain is initialised when <brain>/.vornbrain-config.json exists (any
// entry). The older layout kept that file in the brain's parent folder. The
// marker <brain>/.vornbrain-init-failed holds the Unix time of the last
// failure in decimal digits, nothing else.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "commands/brain/config/bin_resolve.hpp"

namespace vorn::commands::brain::sidecar {

inline constexpr const char* INIT_LOG_TARGET = "app_lib::commands::brain::sidecar::init";
inline constexpr const char* ENGINE_CONFIG_FILE = ".vornbrain-config.json";
inline constexpr const char* INIT_FAILED_MARKER = ".vornbrain-init-failed";
inline constexpr std::uint64_t INIT_RETRY_COOLDOWN_SECS = 60;
inline constexpr std::uint32_t INIT_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds INIT_RETRY_PAUSE{1500};

enum class BrainInitState { Initialized, LegacyLayout, NotInitialized };

BrainInitState brain_init_state(const std::filesystem::path& brain);

// Writes the current Unix time (0 before the epoch) as the whole file,
// making the brain folder first; every failure is ignored.
void write_init_failed_marker(const std::filesystem::path& marker, const Clock& clock = Clock::real());

// Removes <brain>/.vornbrain-init-failed; every failure is ignored.
void clear_init_failed_marker(const std::filesystem::path& brain);

// Seconds since the time the marker holds (0 when that lies ahead); none
// when the file cannot be read or does not hold an optional "+" and decimal
// digits (white space around them allowed) within 64 bits.
std::optional<std::uint64_t> init_failed_marker_age(const std::filesystem::path& marker,
                                                    const Clock& clock = Clock::real());

// Copies <parent>/.vornbrain-config.json into the brain folder when the
// brain has none; logs the outcome and never fails.
void migrate_legacy_brain_config(const std::filesystem::path& brain);

// Initialised or in the older layout: success without a process. Otherwise,
// within 60 s of a recorded failure, the cool-down error; else up to three
// runs of "init --brain <brain>" (streams null, no time limit) with 1.5 s
// between them. `on_start`, when given, hears the process id of each run as
// it starts.
Result<void> run_brain_init(const config::BrainBins& bins, const std::string& brain,
                            const Clock& clock = Clock::real(),
                            const std::function<void(std::uint32_t pid)>& on_start = {});

}  // namespace vorn::commands::brain::sidecar
