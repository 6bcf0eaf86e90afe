#pragma once
// Where the brain engine is: the Node.js program and the script
// "vornbrain.js" with which every engine run starts. A developer's build finds
// the development script (and then always the bare "node"); an installed copy
// finds <resources>/vornbrain/vornbrain.js and, when it ships one, its own
// Node.js beside it. Nothing is cached: every call looks again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "ipc/app_handle.hpp"

namespace vorn::commands::brain::config {

inline constexpr const char* BIN_RESOLVE_LOG_TARGET = "app_lib::commands::brain::config::bin_resolve";
inline constexpr const char* BRAIN_BINS_NOT_FOUND_TEXT = "vornbrain.js not found \u2014 brain write unavailable";
inline constexpr const char* BRAIN_NODE_ENV = "VORNBRAIN_NODE";
inline constexpr const char* BRAIN_SCRIPT_ENV = "VORNBRAIN_SCRIPT";
// The variable through which `serve` takes its bearer token (never the
// command line, which every local user can read).
inline constexpr const char* BRAIN_SERVE_TOKEN_ENV = "VORNBRAIN_SERVE_TOKEN";
// The variable that tells `serve` to take over the listening socket it
// inherited as that descriptor instead of binding the port itself.
inline constexpr const char* BRAIN_LISTEN_FD_ENV = "VORNBRAIN_LISTEN_FD";

// How to run the engine: `node` (a path, or "node" to be found on PATH) with
// `script` as its first argument. Both are text (invalid UTF-8 replaced).
struct BrainBins {
  std::string node;
  std::string script;
  bool operator==(const BrainBins&) const = default;
};

// <brain dev root>/engine/dist/bin/vornbrain.js.
std::filesystem::path dev_brain_script_path();

// The development script when it exists (with "node"); else, with a
// resources folder, <res>/vornbrain/vornbrain.js when it exists, with the
// first of <res>/node.exe, <res>/node that exists, else "node"; else none.
std::optional<BrainBins> find_brain_bins(const std::filesystem::path& dev_script,
                                         const std::optional<std::filesystem::path>& resources);

// The "resources" folder beside the running program; none when the
// program's path cannot be read.
std::optional<std::filesystem::path> exe_resources_dir();

// The run-time resolver: the development script, else the program's
// "resources" folder; BRAIN_BINS_NOT_FOUND_TEXT when neither holds the engine.
Result<BrainBins> resolve_brain_bins();

// The set-up's resolver: as resolve_brain_bins, but the application's
// resource folder is tried before the program's "resources" folder.
std::optional<BrainBins> resolve_brain_bins_for_app(const AppHandle& app);

// Publishes the pair as VORNBRAIN_NODE and VORNBRAIN_SCRIPT for every child
// started from now on, and logs it.
void expose_brain_bins_env(const BrainBins& bins);

// The arguments of the serve verb after the script: "serve", "--port", the
// port in decimal. The token goes in BRAIN_SERVE_TOKEN_ENV.
std::vector<std::string> brain_serve_args(std::uint16_t port);

}  // namespace vorn::commands::brain::config
