#pragma once
// The engine's command line: every run starts `node` with the script as its
// first argument, then the verb and its arguments, with the application's
// environment plus VORNBRAIN_BRAIN_PATH, VORNBRAIN_LOG_LEVEL "warn",
// VORNBRAIN_TELEMETRY ("1" for serve and the cold recall, else "0") and
// VORNBRAIN_EMBEDDINGS "1". Exit code 0 is success. And the runner of the
// one-shot verbs, with its hard time limit.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "commands/brain/config/bin_resolve.hpp"
#include "platform/process/process.hpp"

namespace vorn::commands::brain::sidecar {

using config::BrainBins;

enum class Telemetry { Off, On };

// The spawn options of one engine run: standard streams as the caller sets
// them afterwards (all three default to the null device here), the
// working folder inherited, a new session.
platform::SpawnOptions brain_command(const BrainBins& bins, const std::string& brain_dir,
                                     std::vector<std::string> verb_and_args, Telemetry telemetry);

// "exit code: N" (N in decimal, or "0x" and lower-case hexadecimal when the
// top bit of the 32-bit code is set); a child ended by a signal is described
// by its signal.
std::string exit_status_text(const platform::ExitStatus& status);

// What an engine run wrote, as text: invalid UTF-8 replaced, white space at
// both ends trimmed.
std::string output_text(const std::string& bytes);

struct BrainCommandOutput {
  platform::ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Runs the command to its end. Both outputs are drained while it runs, so a
// child that writes more than a pipe holds never stalls; stdin gets
// `stdin_bytes` (then end of input) or the null device. At the limit the
// child's whole tree is killed and the run fails with
// "brain command timed out after {}s"; a child that cannot be started fails
// with "spawn: {}".
Result<BrainCommandOutput> run_brain_command_with_timeout(platform::SpawnOptions command, std::uint64_t limit_secs,
                                                          std::optional<std::string> stdin_bytes = std::nullopt);

}  // namespace vorn::commands::brain::sidecar
