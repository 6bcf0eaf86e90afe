#pragma once
// Program start-up of vorn-studio: `desktop_main` calls `run`, which does, on
// the main thread and in a fixed order, everything that must happen before the
// application shell exists, then assembles the shell and runs its loop.
//
// The crash guard, the updater's boot action and the profile migration are
// reached through StartupServices; their own modules fill them in.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_identity.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "ipc/app_handle.hpp"
#include "migration/migration.hpp"

namespace vorn::platform {
class Shell;
}

namespace vorn::startup {

inline constexpr std::string_view RESTARTED_AFTER_CRASH = "--restarted-after-crash";
inline constexpr std::string_view BOOT_VERSION = APP_VERSION;

// True when one argument (the program path included) equals the flag exactly.
bool has_restart_flag(const std::vector<std::string>& args);

// The local profile folder of `identifier`: inside $LOCALAPPDATA, else
// $XDG_DATA_HOME, else ~/.local/share (the folder the exit clean-up removes
// the crash marker from); nothing when none of them is set (empty counts as
// unset).
std::optional<std::filesystem::path> local_profile_folder(std::string_view identifier);

// The start mode that the crash guard hands to the shell.
struct StartMode {
  std::uint32_t mode = 0;         // 0 clean, 1 recovered, 2 safe mode
  std::uint32_t consecutive = 0;  // unclean starts in the window, this one included
};

// What the updater's boot action asks start-up to do.
struct BootOutcome {
  enum class Kind { Nothing, StartInstaller, Applied };
  Kind kind = Kind::Nothing;
  std::filesystem::path installer;  // StartInstaller
  std::string applied_from;         // Applied: the version the update replaced
  // StartInstaller: the installer as the boot action verified it, open for
  // reading; it is started from this descriptor, not from its path.
  std::shared_ptr<UniqueFd> installer_file{};
};

// The report of the one-time profile migration, held for the set-up hook.
using MigrationReport = migration::MigrationReport;

struct StartupServices {
  // Crash guard: classify this start (reads and removes the previous
  // marker), then create this run's marker / remove it.
  std::function<StartMode(const std::filesystem::path& folder, bool restarted)> evaluate_crash_state;
  std::function<void(const std::filesystem::path& marker)> arm_crash_marker;
  std::function<void(const std::filesystem::path& marker)> disarm_crash_marker;
  // The updater's boot action, with the folder and the running version.
  std::function<BootOutcome(const std::filesystem::path& folder, std::string_view version)> boot_action;
  // Starts the staged installer of a StartInstaller outcome with `args`; an
  // error text when it cannot.
  std::function<Result<void>(const BootOutcome& boot, const std::vector<std::string>& args)> start_installer;
  // The profile migration from the previous identifier.
  std::function<MigrationReport(std::string_view identifier)> migrate;
  // Starts the local CDP relay; its port, 0 when it did not start.
  std::function<std::uint16_t()> start_relay;
  // Registers managed states of the program's own once the shell is
  // assembled, before its set-up hook runs (the hook keeps a state that is
  // already managed). Empty in this build: vorn-studio registers none.
  std::function<void(const AppHandle&)> manage_states;

  // The steps as this build provides them.
  static StartupServices defaults();
};

// The installer's arguments: "/S", "/R", "/UPDATE", "/ARGS", then the
// program's own arguments after the program path.
std::vector<std::string> installer_arguments(const std::vector<std::string>& args);

// Runs `body` on a thread with an 8 MiB stack, named for the application
// context it creates, and waits for it. Returns false when the body ended by
// a panic (an escaping exception). A thread that cannot be created is a fatal
// error: "unable to create thread with 8MiB stack: {}".
bool run_on_manifest_thread(const std::function<void()>& body);

// Writes the line about the failed application context and exits with 101.
[[noreturn]] void manifest_panicked_exit();

// Builds a value on the manifest thread. When the builder panics, writes one
// line to standard error and ends the process with exit code 101.
template <class T>
T build_on_manifest_thread(const std::function<T()>& builder) {
  std::optional<T> out;
  if (!run_on_manifest_thread([&] { out.emplace(builder()); })) manifest_panicked_exit();
  return std::move(*out);
}

// What `run` computed before the shell, handed to the shell assembly.
struct StartupValues {
  std::vector<std::string> args;
  bool restarted = false;
  std::optional<std::filesystem::path> local_profile;
  StartMode start_mode;
  std::optional<std::string> applied_from;
  MigrationReport migration;
  std::uint16_t relay_port = 0;
};

// Steps 4 to 10 of start-up (after the manifest): restart flag, profile
// folder, crash guard, boot action, migration, CDP relay. Returns nothing
// when the boot action handed over to a staged installer (the caller exits
// with code 0).
std::optional<StartupValues> prepare(const std::vector<std::string>& args, std::string_view identifier,
                                     const StartupServices& services);

// Which shell backend `run` assembles.
enum class Backend { Gtk, Headless };

// What drives a headless run in place of a page (the IPC harness).
struct HeadlessIo {
  // Receives every event the application emits (the target label empty for
  // an event to all views), from the start on; any thread.
  std::function<void(std::string_view label, std::string_view event, std::string_view payload_json)> events;
  // Runs on a thread of its own once the shell is ready (its set-up hook has
  // run), as a page's calls are handled only from then on; the run ends in
  // order when it returns. Without it a headless run ends at the end of its
  // standard input.
  std::function<void(platform::Shell&)> drive;
  // False for a program that is not the one the "vorn" links should open
  // (the IPC harness): its set-up hook leaves the user's desktop entries and
  // default handlers alone.
  bool register_url_scheme = true;
};

// The whole start-up; returns the process exit code once the loop has ended.
// `io` is used by the headless backend only.
int run(const std::vector<std::string>& args, Backend backend, const StartupServices& services,
        HeadlessIo io = {});

// The program up to its exit: names the main thread, makes SIGTERM, SIGINT
// and SIGHUP end the run in order, then `run` with this build's services.
// Returns the exit code.
int program_main(const std::vector<std::string>& args, Backend backend, HeadlessIo io = {});
// The same with the given start-up services in place of this build's.
int program_main(const std::vector<std::string>& args, Backend backend, const StartupServices& services,
                 HeadlessIo io = {});

// Program entry: `program_main` with the GTK shell (headless when
// VORN_HEADLESS=1), then exit with its code. Never returns.
[[noreturn]] void desktop_main(int argc, char** argv);

}  // namespace vorn::startup
