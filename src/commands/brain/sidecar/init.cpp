/*
 * Decides whether a brain folder still needs the engine's "init" and runs it if so. run_brain_init
 * asks brain_init_state first: an initialised or legacy brain succeeds without a process, and a
 * legacy one also gets its configuration copied in. Otherwise the marker file is consulted, and a
 * recent failure refuses the run. The marker is the only memory between calls: a success clears
 * it, while a failed spawn or a third failed attempt writes it anew.
 */
#include "commands/brain/sidecar/init.hpp"

#include <system_error>

#include "base/log.hpp"
#include "base/shutdown.hpp"
#include "base/os_error.hpp"
#include "base/path_status.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "base/whole_file.hpp"
#include "commands/brain/sidecar/activity.hpp"
#include "commands/brain/sidecar/command.hpp"

namespace vorn::commands::brain::sidecar {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> parent_of(const fs::path& brain) {
  fs::path parent = brain.parent_path();
  // "/" and a bare name have no parent folder of their own.
  if (parent.empty() || parent == brain) return std::nullopt;
  return parent;
}

std::uint64_t unix_secs(const Clock& clock) {
  const std::int64_t ms = clock.now_ms();
  // Whole seconds, rounded down: 1999 ms gives 1.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

// An optional "+" then decimal digits, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit of
    // 5 gives exactly the 64-bit maximum and passes, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

BrainInitState brain_init_state(const fs::path& brain) {
  // The brain's own file is looked for first, so a brain that has both files counts as
  // initialised, not as legacy.
  if (path_exists(brain / ENGINE_CONFIG_FILE)) return BrainInitState::Initialized;
  auto parent = parent_of(brain);
  if (!parent) return BrainInitState::NotInitialized;
  return path_exists(*parent / ENGINE_CONFIG_FILE) ? BrainInitState::LegacyLayout : BrainInitState::NotInitialized;
}

void write_init_failed_marker(const fs::path& marker, const Clock& clock) {
  std::error_code ec;
  // An error here is dropped; the write below then fails too, and the only loss is the cool-down.
  if (marker.has_parent_path()) fs::create_directories(marker.parent_path(), ec);
  (void)write_whole_file_in_place(marker.string(), std::to_string(unix_secs(clock)));
}

void clear_init_failed_marker(const fs::path& brain) {
  std::error_code ec;
  fs::remove(brain / INIT_FAILED_MARKER, ec);
}

std::optional<std::uint64_t> init_failed_marker_age(const fs::path& marker, const Clock& clock) {
  auto text = read_whole_file(marker.string());
  // A damaged marker counts as no marker, so it cannot block an init.
  if (!text || !utf8_valid(*text)) return std::nullopt;
  auto stored = parse_unsigned(trim_white_space(*text));
  if (!stored) return std::nullopt;
  const std::int64_t now_ms = clock.now_ms();
  if (now_ms < 0) return std::nullopt;
  const std::uint64_t now = static_cast<std::uint64_t>(now_ms / 1000);
  // The comparison keeps the unsigned subtraction from wrapping: a marker of 1000 read at 1045
  // gives 45, and read at 990 gives 0, which still counts as a fresh failure.
  return now > *stored ? now - *stored : 0;
}

void migrate_legacy_brain_config(const fs::path& brain) {
  const fs::path target = brain / ENGINE_CONFIG_FILE;
  // A configuration already in the brain folder is left as it is.
  if (path_exists(target)) return;
  auto parent = parent_of(brain);
  if (!parent) return;
  const fs::path source = *parent / ENGINE_CONFIG_FILE;
  if (!path_exists(source)) return;
  std::error_code ec;
  // Copied rather than moved, so the parent's file stays and the brain still counts as legacy if
  // the copy fails.
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    VLOG_WARN(INIT_LOG_TARGET,
              "VornBrain: legacy config migration copy failed ({}) \u2014 continuing with legacy layout accepted "
              "as-is",
              os_error_text(ec.value()));
    return;
  }
  VLOG_INFO(INIT_LOG_TARGET, "VornBrain: migrated legacy config {} -> {} (copied; original left in place)",
            utf8_lossy(source.string()), utf8_lossy(target.string()));
}

Result<void> run_brain_init(const config::BrainBins& bins, const std::string& brain, const Clock& clock,
                            const std::function<void(std::uint32_t pid)>& on_start) {
  const fs::path dir(brain);
  switch (brain_init_state(dir)) {
    case BrainInitState::Initialized:
      // A marker left by an earlier failure is out of date once the brain is initialised.
      clear_init_failed_marker(dir);
      return {};
    case BrainInitState::LegacyLayout:
      VLOG_INFO(INIT_LOG_TARGET,
                "VornBrain brain at {} uses the legacy parent-dir config layout \u2014 accepting as initialized "
                "(skipping init)",
                brain);
      clear_init_failed_marker(dir);
      migrate_legacy_brain_config(dir);
      // Success whether or not the copy worked, because the legacy layout is accepted as it
      // stands.
      return {};
    case BrainInitState::NotInitialized:
      break;
  }

  const fs::path marker = dir / INIT_FAILED_MARKER;
  // An age of 59 s refuses and 60 s runs again. Without a readable marker there is no age, and
  // init goes ahead.
  if (auto age = init_failed_marker_age(marker, clock); age && *age < INIT_RETRY_COOLDOWN_SECS) {
    VLOG_DEBUG(INIT_LOG_TARGET, "VornBrain init: skipping retry at {} \u2014 last attempt failed {}s ago (retrying after {}s)",
               brain, *age, INIT_RETRY_COOLDOWN_SECS);
    return errf("init failed {}s ago and is still within its {}s retry cooldown", *age, INIT_RETRY_COOLDOWN_SECS);
  }

  VLOG_INFO(INIT_LOG_TARGET, "VornBrain brain not found at {} \u2014 running init", brain);
  // The loop has no end condition of its own: each path through it either returns or, below the
  // attempt limit, continues.
  for (std::uint32_t attempt = 1;; ++attempt) {
    platform::SpawnOptions command = brain_command(bins, brain, {"init", "--brain", brain}, Telemetry::Off);
    auto child = platform::Child::spawn(command);
    if (!child) {
      // A failed spawn is not tried again within this call; it starts the cool-down at once.
      VLOG_WARN(INIT_LOG_TARGET, "VornBrain init failed to spawn: {}", child.error());
      write_init_failed_marker(marker, clock);
      return errf("init failed to spawn: {}", child.error());
    }
    // Called before the wait, so the listener has the process id while the run is still going, and
    // once for each attempt.
    if (on_start) on_start(static_cast<std::uint32_t>(child->pid()));
    // Declared outside the block so that the status outlives the tracking, which ends as soon as
    // the child is reaped and not after the retry pause.
    platform::ExitStatus status;
    {
      // The exit clean-up ends a run still going when the program ends.
      TrackedBrainRun tracked(child->handle());
      status = child->wait();
    }
    if (status.success()) {
      VLOG_INFO(INIT_LOG_TARGET, "VornBrain init complete at {} (attempt {}/{})", brain, attempt, INIT_ATTEMPTS);
      clear_init_failed_marker(dir);
      return {};
    }
    const std::string text = exit_status_text(status);
    if (APP_SHUTTING_DOWN.load()) {
      // Ended by the exit clean-up: not a failure of the brain, so no marker
      // and no further attempt.
      return errf("init exited with status {} after {}/{} attempts", text, attempt, INIT_ATTEMPTS);
    }
    if (attempt < INIT_ATTEMPTS) {
      VLOG_WARN(INIT_LOG_TARGET,
                "VornBrain init exited with status {} (attempt {}/{}) \u2014 retrying after 1.5s, possibly a "
                "transient conflict with concurrent brain maintenance",
                text, attempt, INIT_ATTEMPTS);
      // Only reached after attempts 1 and 2, so a call that fails three times pauses for 3 s in
      // all.
      clock.sleep(INIT_RETRY_PAUSE);
      continue;
    }
    VLOG_WARN(INIT_LOG_TARGET, "VornBrain init exited with status {} (final attempt {}/{})", text, attempt,
              INIT_ATTEMPTS);
    // Written only after the last attempt, so the cool-down counts from the end of the whole
    // series and the retries above are not held back by it.
    write_init_failed_marker(marker, clock);
    return errf("init exited with status {} after {}/{} attempts", text, attempt, INIT_ATTEMPTS);
  }
}

}  // namespace vorn::commands::brain::sidecar
