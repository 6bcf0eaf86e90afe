/*
 * Runs the brain program as a child process to fetch recall text, search results or startup
 * context, and turns its captured output into text. Each query builds its command through one
 * helper and runs it under the same time limit. Recall and search report a failed run as an error
 * and a run without text as an empty optional. Recall alone is throttled, by the time of the last
 * start and a lock that lets one recall run at a time. Tests can replace the clock and the
 * resolved binaries, each behind its own mutex.
 */
#include "commands/brain/queries/cold_run.hpp"

#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "commands/brain/config/path_resolve.hpp"
#include "commands/brain/sidecar/command.hpp"

namespace vorn::commands::brain::queries {

namespace {

using Instant = std::chrono::steady_clock::time_point;

std::mutex clock_mutex;
MonoClock test_clock;  // `now` empty: the real clock

// Held only to read or write the stamp, not while a child runs, so a cooldown check need not wait
// for a recall to end. An empty stamp means no cooldown.
std::mutex last_cold_spawn_mutex;
std::optional<Instant> last_cold_spawn;

std::mutex bins_mutex;
std::optional<Result<config::BrainBins>> test_bins;

// Held from just before a cold recall starts until it has ended.
std::mutex cold_fallback_lock;

// The test clock is called with clock_mutex held, so its `now` must not call back into this
// function or replace the clock.
Instant cold_now() {
  {
    std::lock_guard<std::mutex> l(clock_mutex);
    if (test_clock.now) return test_clock.now();
  }
  return std::chrono::steady_clock::now();
}

platform::SpawnOptions cold_command(const config::BrainBins& bins, const std::string& brain,
                                    std::vector<std::string> args, sidecar::Telemetry telemetry) {
  auto o = sidecar::brain_command(bins, brain, std::move(args), telemetry);
  o.stdout_mode = platform::OutputMode::Pipe;
  // Captured so that a failed run can say why.
  o.stderr_mode = platform::OutputMode::Pipe;
  return o;
}

}  // namespace

const MonoClock& MonoClock::real() {
  static const MonoClock clock{[] { return std::chrono::steady_clock::now(); },
                               [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  return clock;
}

void set_cold_clock_for_test(MonoClock clock) {
  {
    std::lock_guard<std::mutex> l(clock_mutex);
    test_clock = std::move(clock);
  }
  // A stamp from the old clock can't be compared with the new one. clock_mutex is already released
  // here: run_recall_for_brain takes it while holding this mutex, so nesting them the other way
  // round could deadlock.
  std::lock_guard<std::mutex> l(last_cold_spawn_mutex);
  last_cold_spawn.reset();
}

Result<config::BrainBins> query_brain_bins() {
  {
    std::lock_guard<std::mutex> l(bins_mutex);
    if (test_bins) return *test_bins;
  }
  return config::resolve_brain_bins();
}

// The stored result may be an error, which lets a test drive the path where no binaries are found;
// nullopt brings back the real lookup.
void set_brain_bins_for_test(std::optional<Result<config::BrainBins>> bins) {
  std::lock_guard<std::mutex> l(bins_mutex);
  test_bins = std::move(bins);
}

bool cold_fallback_on_cooldown() {
  std::optional<Instant> last;
  {
    std::lock_guard<std::mutex> l(last_cold_spawn_mutex);
    last = last_cold_spawn;
  }
  if (!last) return false;
  // Fractions of a second are cut off: 2.9 s counts as 2 and would still be inside a cooldown of
  // 3, while exactly 3 s is outside it.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(cold_now() - *last);
  return age.count() < static_cast<std::int64_t>(COLD_FALLBACK_COOLDOWN_SECS);
}

// A recall skipped for the cooldown returns the same empty optional as one that printed nothing,
// so callers can't tell the two apart.
Result<std::optional<std::string>> run_recall_for_brain(const config::BrainBins& bins, const std::string& brain,
                                                        const std::string& query, const std::string& cwd,
                                                        const std::optional<std::string>& session_id) {
  if (cold_fallback_on_cooldown()) {
    VLOG_WARN(SEARCH_LOG_TARGET,
              "run_recall_for_brain: cold fallback on cooldown (< {}s since last cold spawn) \u2014 skipping spawn, "
              "returning degraded empty recall",
              COLD_FALLBACK_COOLDOWN_SECS);
    return std::optional<std::string>{};
  }
  std::vector<std::string> args = {"inject-context", "--mode", "turn", "--query", query, "--max-tokens", "1500",
                                   "--nudge", "tool", "--cwd", cwd};
  if (session_id) {
    args.emplace_back("--session-id");
    args.push_back(*session_id);
  }
  auto command = cold_command(bins, brain, std::move(args), sidecar::Telemetry::On);

  std::unique_lock<std::mutex> serial(cold_fallback_lock);
  // Two callers can both pass the first check; the second then waits for the lock and finds the
  // stamp the first one set. It runs only if the cooldown has passed meanwhile.
  if (cold_fallback_on_cooldown()) {
    serial.unlock();
    VLOG_WARN(SEARCH_LOG_TARGET,
              "run_recall_for_brain: cold fallback on cooldown after acquiring lock (< {}s since last cold spawn) "
              "\u2014 skipping spawn, returning degraded empty recall",
              COLD_FALLBACK_COOLDOWN_SECS);
    return std::optional<std::string>{};
  }
  {
    // Stamped before the run, so a recall that fails or times out starts the cooldown too, and the
    // time counts from its start.
    std::lock_guard<std::mutex> l(last_cold_spawn_mutex);
    last_cold_spawn = cold_now();
  }
  auto run = sidecar::run_brain_command_with_timeout(std::move(command), COLD_RUN_LIMIT_SECS);
  serial.unlock();

  if (!run) return err(run.error());
  if (!run->status.success()) {
    return errf("brain recall exited {}: {}", sidecar::exit_status_text(run->status), sidecar::output_text(run->stderr_bytes));
  }
  std::string text = sidecar::output_text(run->stdout_bytes);
  if (text.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(text));
}

// Neither checks the cooldown nor takes the recall lock, so searches may overlap each other and a
// running recall.
Result<std::optional<std::string>> run_search_for_brain(const config::BrainBins& bins, const std::string& brain,
                                                        const std::string& query, std::uint32_t limit) {
  auto command = cold_command(bins, brain, {"search", "--strip", "--top", std::to_string(limit), query},
                              sidecar::Telemetry::Off);
  auto run = sidecar::run_brain_command_with_timeout(std::move(command), COLD_RUN_LIMIT_SECS);
  if (!run) return err(run.error());
  if (!run->status.success()) {
    return errf("brain search exited {}: {}", sidecar::exit_status_text(run->status), sidecar::output_text(run->stderr_bytes));
  }
  std::string text = sidecar::output_text(run->stdout_bytes);
  if (text.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(text));
}

// Every failure, from missing binaries to a non-zero exit, gives an empty string. An empty cwd is
// resolved as no folder, yet is still passed on as the `--cwd` value.
std::string brain_fetch_startup_context(const std::string& cwd) {
  auto bins = query_brain_bins();
  if (!bins) return {};
  const std::string brain =
      config::resolve_brain_path(cwd.empty() ? std::nullopt : std::optional<std::string>(cwd));
  auto command = cold_command(*bins, brain,
                              {"inject-context", "--mode", "highlights", "--cwd", cwd, "--max-tokens", "400", "--nudge",
                               "tool"},
                              sidecar::Telemetry::On);
  auto run = sidecar::run_brain_command_with_timeout(std::move(command), COLD_RUN_LIMIT_SECS);
  if (!run || !run->status.success()) return {};
  return sidecar::output_text(run->stdout_bytes);
}

}  // namespace vorn::commands::brain::queries
