/*
 * Carries a start from raw arguments to the values the shell is built from. `prepare` walks the
 * steps in order, reaching the crash guard, updater, migration and relay through the
 * StartupServices table it is given, and stops early when an installer takes over. `defaults`
 * fills that table and translates the other modules' result types into the ones used here. Apart
 * from that sequence, the manifest thread runs a body on a larger stack and reports a panic as a
 * plain bool.
 */
#include "lib/startup.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fmt/core.h>

#include "lib/crash_guard.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "lib/startup_cdp_relay.hpp"
#include "platform/process/process.hpp"
#include "updater_service/boot_action.hpp"

namespace vorn::startup {

namespace {

constexpr std::size_t MANIFEST_STACK_BYTES = 8 * 1024 * 1024;

// Lives on the stack of `run_on_manifest_thread`; the borrowed `body` and the flag stay valid
// because that function joins the thread before it returns.
struct ThreadJob {
  const std::function<void()>* body;
  bool panicked = false;
};

void* manifest_thread_entry(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  set_current_thread_name("create-app-ctx");
  // The panic is caught here because an exception that leaves a thread's entry function terminates
  // the process.
  job->panicked = !run_guarded(*job->body);
  return nullptr;
}

}  // namespace

bool has_restart_flag(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == RESTARTED_AFTER_CRASH) return true;
  return false;
}

std::optional<std::filesystem::path> local_profile_folder(std::string_view identifier) {
  return local_app_data_dir_for(identifier);
}

std::vector<std::string> installer_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out{"/S", "/R", "/UPDATE", "/ARGS"};
  // Starts at 1 to drop the program path: {"vorn", "--x"} yields "/S", "/R", "/UPDATE", "/ARGS",
  // "--x". An empty `args` yields just the four fixed entries.
  for (std::size_t i = 1; i < args.size(); ++i) out.push_back(args[i]);
  return out;
}

bool run_on_manifest_thread(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, MANIFEST_STACK_BYTES);
  ThreadJob job{&body};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, manifest_thread_entry, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno, so the text is made from
  // `rc`.
  if (rc != 0) {
    std::string text =
        fmt::format("unable to create thread with 8MiB stack: {}", os_error_text(rc));
    VLOG_ERROR("app_lib", "PANIC at {}:{}:0: {}", __FILE__, __LINE__, text);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(101);
  }
  pthread_setname_np(thread, "create-app-ctx");
  // The join also makes the thread's write to `job.panicked` visible here, so the flag needs no
  // atomic. The thread handle must not be used after it.
  pthread_join(thread, nullptr);
  return !job.panicked;
}

void manifest_panicked_exit() {
  std::fputs("vorn-studio: the generated application context panicked during its creation\n", stderr);
  std::fflush(stderr);
  std::exit(101);
}

StartupServices StartupServices::defaults() {
  StartupServices s;
  s.evaluate_crash_state = [](const std::filesystem::path& folder, bool restarted) {
    StartupCrashStateManaged m = evaluate_startup_crash_state(folder, restarted);
    return StartMode{m.mode, m.consecutive};
  };
  s.arm_crash_marker = [](const std::filesystem::path& marker) { vorn::arm_crash_marker(marker); };
  s.disarm_crash_marker = [](const std::filesystem::path& marker) { vorn::disarm_crash_marker(marker); };
  s.boot_action = [](const std::filesystem::path& folder, std::string_view version) {
    using updater_service::BootUpdateOutcome;
    BootUpdateOutcome u = updater_service::run_boot_update_action(folder, version);
    BootOutcome out;
    switch (u.kind) {
      // Leaves `out` at its default kind, Nothing, which `prepare` passes over.
      case BootUpdateOutcome::Kind::NoAction:
        break;
      case BootUpdateOutcome::Kind::LaunchInstaller:
        out.kind = BootOutcome::Kind::StartInstaller;
        out.installer = std::move(u.installer);
        out.installer_file = std::move(u.installer_file);
        break;
      case BootUpdateOutcome::Kind::UpdateApplied:
        out.kind = BootOutcome::Kind::Applied;
        out.applied_from = std::move(u.from_version);
        break;
    }
    return out;
  };
  s.start_installer = [](const BootOutcome& boot, const std::vector<std::string>& args) -> Result<void> {
    // A missing or empty descriptor is reported as EBADF; there is no fall-back to starting the
    // installer by its path.
    if (!boot.installer_file || !*boot.installer_file) return err(os_error_text(EBADF));
    // The path serves as argv[0]; the file that runs is the open descriptor passed below.
    std::vector<std::string> argv{boot.installer.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto started = platform::spawn_detached_file(boot.installer_file->get(), argv);
    if (!started) return err(started.error());
    return {};
  };
  s.migrate = [](std::string_view identifier) { return migration::migrate_legacy_profile(identifier); };
  s.start_relay = [] { return start_cdp_relay(); };
  return s;
}

std::optional<StartupValues> prepare(const std::vector<std::string>& args, std::string_view identifier,
                                     const StartupServices& services) {
  StartupValues v;
  v.args = args;
  v.restarted = has_restart_flag(args);
  v.local_profile = local_profile_folder(identifier);
  // Without a profile folder the start mode stays 0 with a count of 0 and no boot action runs, but
  // migration and relay still do.
  if (v.local_profile) {
    const auto& folder = *v.local_profile;
    // Must come before arming: the evaluation reads and removes the previous run's marker, and
    // would otherwise find the one this run just made.
    v.start_mode = services.evaluate_crash_state(folder, v.restarted);
    services.arm_crash_marker(folder / "crash.marker");
    BootOutcome boot = services.boot_action(folder, BOOT_VERSION);
    if (boot.kind == BootOutcome::Kind::StartInstaller) {
      // A successful hand-over ends this run early, so its marker is removed first; left behind,
      // it would make the next start look unclean.
      services.disarm_crash_marker(folder / "crash.marker");
      auto started = services.start_installer(boot, installer_arguments(args));
      if (started) return std::nullopt;
      std::fprintf(stderr,
                   "updater_service: failed to spawn staged installer %s (%s) \u2014 continuing normal boot "
                   "(fail-open)\n",
                   boot.installer.string().c_str(), started.error().c_str());
    } else if (boot.kind == BootOutcome::Kind::Applied) {
      std::fprintf(stderr, "updater_service: update applied successfully (was %s)\n", boot.applied_from.c_str());
      v.applied_from = boot.applied_from;
    }
  }
  // Placed after the hand-over's return, so a run that gives way to the installer neither migrates
  // the profile nor opens a relay port.
  v.migration = services.migrate(identifier);
  v.relay_port = services.start_relay();
  return v;
}

}  // namespace vorn::startup
