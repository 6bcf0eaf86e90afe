/*
 * Finds the engine by testing candidate paths on disk and pairs the script with a Node.js program.
 * The resolvers differ in the resource folders they hand to find_brain_bins, which makes the
 * choice itself. The pair can then be published to child processes through the environment
 * overlay.
 */
#include "commands/brain/config/bin_resolve.hpp"

#include <system_error>

#include "base/log.hpp"
#include "base/path_status.hpp"
#include "base/text/utf8.hpp"
#include "commands/brain/config/build_paths.hpp"
#include "platform/process/process.hpp"

namespace vorn::commands::brain::config {

namespace fs = std::filesystem;

namespace {

std::string text_of(const fs::path& p) { return utf8_lossy(p.string()); }

}  // namespace

fs::path dev_brain_script_path() { return brain_dev_root() / "engine" / "dist" / "bin" / "vornbrain.js"; }

std::optional<BrainBins> find_brain_bins(const fs::path& dev_script, const std::optional<fs::path>& resources) {
  if (path_exists(dev_script)) return BrainBins{"node", text_of(dev_script)};
  // Without a development script, an absent resources folder ends the search. With /r as the
  // folder, /r/vornbrain/vornbrain.js must exist before a Node.js beside it is considered.
  if (!resources) return std::nullopt;
  const fs::path script = *resources / "vornbrain" / "vornbrain.js";
  if (!path_exists(script)) return std::nullopt;
  std::string node = "node";
  if (path_exists(*resources / "node.exe")) {
    node = text_of(*resources / "node.exe");
  } else if (path_exists(*resources / "node")) {
    node = text_of(*resources / "node");
  }
  return BrainBins{node, text_of(script)};
}

std::optional<fs::path> exe_resources_dir() {
  std::error_code ec;
  // The link names the running binary itself, so the result does not depend on the working
  // directory or on how the program was called.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path() / "resources";
}

Result<BrainBins> resolve_brain_bins() {
  if (auto bins = find_brain_bins(dev_brain_script_path(), exe_resources_dir())) return *bins;
  return err(BRAIN_BINS_NOT_FOUND_TEXT);
}

std::optional<BrainBins> resolve_brain_bins_for_app(const AppHandle& app) {
  std::optional<fs::path> shell_resources;
  // An empty path means no folder is known. Passed on as it is, it would make the lookup relative
  // to the working directory.
  if (!app.paths().resources.empty()) shell_resources = app.paths().resources;
  if (auto bins = find_brain_bins(dev_brain_script_path(), shell_resources)) return bins;
  return find_brain_bins(dev_brain_script_path(), exe_resources_dir());
}

void expose_brain_bins_env(const BrainBins& bins) {
  platform::set_child_env_var(BRAIN_NODE_ENV, bins.node);
  platform::set_child_env_var(BRAIN_SCRIPT_ENV, bins.script);
  VLOG_INFO(BIN_RESOLVE_LOG_TARGET, "VornBrain env exposed: VORNBRAIN_NODE={} VORNBRAIN_SCRIPT={}", bins.node,
            bins.script);
}

std::vector<std::string> brain_serve_args(std::uint16_t port) { return {"serve", "--port", std::to_string(port)}; }

}  // namespace vorn::commands::brain::config
