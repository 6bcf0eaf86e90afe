#pragma once
// The crash guard: tells at every start whether the previous run ended
// cleanly, keeps a short history of unclean starts and classifies the start
// as clean, recovered or safe mode.
//
// Every run creates an empty "crash.marker" in the local profile folder at
// start and removes it at an orderly exit (or before handing over to a staged
// installer). A marker found at the next start means the previous run died.
// When the process dies of a fatal signal (SEGV, BUS, ILL, FPE, ABRT) or of
// std::terminate, a handler writes one 28-byte line into the marker first:
//
//   "ts=" <10-digit start time> " code=" <8 upper-case hex digits> "\n"
//
// with the exception code that the same fault carries on Windows
// (SEGV C0000005, ILL C000001D, FPE C0000094, BUS C0000006, ABRT C0000409),
// because the marker is a file format shared with that platform.
//
// Nothing here fails loudly: the guard writes its two start-up messages to
// standard error and otherwise ignores its failures.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/app.hpp"
#include "base/clock.hpp"
#include "ipc/states.hpp"

namespace vorn {

inline constexpr std::string_view CRASH_MARKER_FILE = "crash.marker";
inline constexpr std::string_view CRASH_HISTORY_FILE = "crash_history.json";
inline constexpr std::uint64_t CRASH_HISTORY_RETENTION_SECS = 86400;
inline constexpr std::uint64_t UNCLEAN_START_WINDOW_SECS = 900;
inline constexpr std::uint32_t SAFE_MODE_THRESHOLD = 3;
inline constexpr std::size_t CRASH_MARKER_LINE_BYTES = 28;

// The local profile folder: `identifier` inside $LOCALAPPDATA, else inside
// $XDG_DATA_HOME, else inside $HOME/.local/share (the same folder as
// AppPaths::local_data, so the marker armed at start is the one the exit
// clean-up removes). None when none of them is set (empty counts as unset).
std::optional<std::filesystem::path> local_app_data_dir_for(std::string_view identifier,
                                                             const EnvReader& env = real_env);

// Reads and removes the previous run's marker, updates "crash_history.json"
// and classifies this start. `restarted`: the process was started with
// "--restarted-after-crash".
StartupCrashStateManaged evaluate_startup_crash_state(const std::filesystem::path& folder, bool restarted,
                                                      const Clock& clock = Clock::real());

// Creates this run's (empty) marker at `marker`, prepares the line and
// installs the fault handlers. On failure writes its message to standard
// error and installs nothing.
void arm_crash_marker(const std::filesystem::path& marker, const Clock& clock = Clock::real());

// Closes this run's marker and deletes `marker`; harmless when repeated.
void disarm_crash_marker(const std::filesystem::path& marker);

// The Windows exception code that corresponds to a fatal signal, 0 for others.
std::uint32_t crash_code_for_signal(int signo);

// The history as stored (newest last), or empty when the file is missing or malformed.
std::vector<std::uint64_t> read_crash_history(const std::filesystem::path& file);

}  // namespace vorn
