/*
 * Builds the engine's command line and runs its one-shot verbs. brain_command gives the spawn
 * options, which a caller may adjust before spawning them itself or passing them to
 * run_brain_command_with_timeout. The runner hands back the status and raw bytes, which
 * exit_status_text and output_text turn into readable text.
 */
#include "commands/brain/sidecar/command.hpp"

#include <fmt/core.h>

#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"

namespace vorn::commands::brain::sidecar {

platform::SpawnOptions brain_command(const BrainBins& bins, const std::string& brain_dir,
                                     std::vector<std::string> verb_and_args, Telemetry telemetry) {
  platform::SpawnOptions o;
  // Two extra places for node and the script: {"init", "--brain", "/b"} becomes five arguments,
  // with the verb third.
  o.argv.reserve(verb_and_args.size() + 2);
  o.argv.push_back(bins.node);
  o.argv.push_back(bins.script);
  for (auto& a : verb_and_args) o.argv.push_back(std::move(a));
  o.env = {{"VORNBRAIN_BRAIN_PATH", brain_dir},
           {"VORNBRAIN_LOG_LEVEL", std::string("warn")},
           {"VORNBRAIN_TELEMETRY", std::string(telemetry == Telemetry::On ? "1" : "0")},
           {"VORNBRAIN_EMBEDDINGS", std::string("1")}};
  o.stdin_mode = platform::StdinMode::Null;
  o.stdout_mode = platform::OutputMode::Null;
  o.stderr_mode = platform::OutputMode::Null;
  o.session = platform::SessionMode::NewSession;
  return o;
}

// Invalid bytes are replaced before the trim, and the result is copied into its own string while
// the converted temporary still lives.
std::string output_text(const std::string& bytes) { return std::string(trim_white_space(utf8_lossy(bytes))); }

std::string exit_status_text(const platform::ExitStatus& status) {
  if (auto code = status.exit_code()) {
    // The unsigned view makes negative codes readable: 3 gives "exit code: 3", while -1 has its
    // top bit set and gives "exit code: 0xffffffff".
    const auto bits = static_cast<std::uint32_t>(*code);
    if (bits & 0x80000000u) return fmt::format("exit code: 0x{:x}", bits);
    return fmt::format("exit code: {}", bits);
  }
  // No exit code means that the child did not exit by itself, so the status describes itself.
  return status.describe();
}

Result<BrainCommandOutput> run_brain_command_with_timeout(platform::SpawnOptions command, std::uint64_t limit_secs,
                                                          std::optional<std::string> stdin_bytes) {
  platform::RunOptions run;
  run.stdin_bytes = std::move(stdin_bytes);
  run.timeout = std::chrono::seconds(limit_secs);
  auto out = platform::run_and_collect(std::move(command), run);
  if (!out) return errf("spawn: {}", out.error());
  // Tested before the status is handed out, so a run cut off at the limit never passes for a
  // finished one.
  if (out->timed_out) return errf("brain command timed out after {}s", limit_secs);
  // A non-zero exit code is still a successful result here; the caller must look at `status`.
  return BrainCommandOutput{out->status, std::move(out->stdout_bytes), std::move(out->stderr_bytes)};
}

}  // namespace vorn::commands::brain::sidecar
