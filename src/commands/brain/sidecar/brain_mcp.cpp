/*
 * Writes the per-mission configuration that lets a mission start the brain search server.
 * build_brain_mcp_config first checks the brain folder, then the engine's bins, then the server
 * script, and only when all three are there does it build the JSON text and write it under a fresh
 * random name. Each failed step logs and yields no path, so a caller can go on without brain
 * search.
 */
#include "commands/brain/sidecar/brain_mcp.hpp"

#include <cerrno>
#include <random>

#include <fmt/core.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/path_status.hpp"
#include "base/private_temp_dir.hpp"
#include "base/text/utf8.hpp"
#include "commands/agent/extra_roots.hpp"
#include "commands/brain/config/build_paths.hpp"
#include "ipc/record.hpp"

namespace vorn::commands::brain::sidecar {

namespace fs = std::filesystem;

namespace {

std::string random_name_part() {
  std::random_device device;
  // Two 32-bit draws fill the 64 bits, and zero padding keeps the length at 16 digits: draws of
  // 0x1 and 0xab give "00000001000000ab".
  std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) | device();
  return fmt::format("{:016x}", value);
}

}  // namespace

std::optional<std::string> find_brain_search_server() {
  const fs::path relative = fs::path("resources") / "brain-mcp" / "brain-search-server.mjs";
  // The source tree is tried first, so where both copies exist, the one in the tree wins over the
  // one beside the program.
  if (const fs::path p = config::build_source_root() / relative; path_exists(p)) return utf8_lossy(p.string());
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // An unreadable link only skips this second place; the result is then none, not an error.
  if (!ec && exe.has_parent_path()) {
    if (const fs::path p = exe.parent_path() / relative; path_exists(p)) return utf8_lossy(p.string());
  }
  return std::nullopt;
}

std::string brain_mcp_config_text(const config::BrainBins& bins, const std::string& server_script,
                                  const std::string& brain_dir, std::uint16_t port, const std::string& token) {
  ipc::JsonWriter w;
  // The writer is given the keys in the order they must appear: "args", "command", "env", and the
  // names inside "env" also ascending. A new key has to be put in its sorted place by hand.
  w.begin_object().key("mcpServers").begin_object().key("brain").begin_object();
  w.key("args").begin_array().string(server_script).end_array();
  w.field("command", bins.node);
  w.key("env")
      .begin_object()
      .field("BRAIN_MCP_HTTP_PORT", std::to_string(port))
      .field("BRAIN_MCP_HTTP_TOKEN", token)
      .field("VORNBRAIN_BRAIN_PATH", brain_dir)
      .field("VORNBRAIN_NODE", bins.node)
      .field("VORNBRAIN_SCRIPT", bins.script)
      .end_object();
  w.end_object().end_object().end_object();
  return w.take();
}

std::optional<fs::path> build_brain_mcp_config(std::string_view mission_id, const std::string& brain_dir,
                                               std::uint16_t port, const std::string& token) {
  // 1.
  if (brain_dir.empty() || !path_exists(brain_dir)) {
    VLOG_DEBUG(BRAIN_MCP_LOG_TARGET, "build_brain_mcp_config: no brain at '{}' \u2014 skipping MCP wiring", brain_dir);
    return std::nullopt;
  }
  // 2.
  auto bins = config::resolve_brain_bins();
  if (!bins) {
    VLOG_DEBUG(BRAIN_MCP_LOG_TARGET, "build_brain_mcp_config: vornbrain bin unavailable: {}", bins.error());
    return std::nullopt;
  }
  // 3.
  auto server = find_brain_search_server();
  if (!server) {
    VLOG_DEBUG(BRAIN_MCP_LOG_TARGET, "build_brain_mcp_config: {}", BRAIN_SEARCH_SERVER_NOT_FOUND_TEXT);
    return std::nullopt;
  }
  // 4, 5, 6.
  const std::string bytes = brain_mcp_config_text(*bins, *server, brain_dir, port, token);
  // The mission id becomes part of a file name, so it goes through the sanitiser first; the log
  // lines keep the id as given.
  const std::string stem = agent::sanitize_file_stem(mission_id);
  auto folder = private_temp_dir();
  if (!folder) {
    // No random name has been drawn yet, so this warning shows the file name without its random
    // part.
    VLOG_WARN(BRAIN_MCP_LOG_TARGET, "build_brain_mcp_config: failed to write {}: {}",
              (private_temp_dir_path() / fmt::format("vorn-brain-mcp-{}.json", stem)).string(),
              os_error_text(folder.error()));
    return std::nullopt;
  }
  AtomicWriteOptions options;
  // The file holds the bearer token, so only the owner may read or write it.
  options.mode = 0600;
  // An existing file is never overwritten; a taken name comes back as EEXIST, which the loop below
  // relies on.
  options.no_replace = true;
  fs::path path;
  // Starts as EEXIST so that the loop is entered. Any other error, such as a full disk, ends it at
  // once, since a new name would not help.
  int error = EEXIST;
  // A name already taken (a one in 2^64 chance) is tried again under another.
  for (int attempt = 0; attempt < 4 && error == EEXIST; ++attempt) {
    path = *folder / fmt::format("vorn-brain-mcp-{}-{}.json", stem, random_name_part());
    auto written = write_file_atomically(path, bytes, options);
    if (written) {
      // 7. The token stays out of the log.
      VLOG_INFO(BRAIN_MCP_LOG_TARGET, "agent_run: brain_search MCP wired for mission {} (brain={})", mission_id,
                brain_dir);
      return path;
    }
    error = written.error().code;
  }
  // Reached after four taken names or one other error; the path and error are those of the last
  // attempt.
  VLOG_WARN(BRAIN_MCP_LOG_TARGET, "build_brain_mcp_config: failed to write {}: {}", path.string(),
            os_error_text(error));
  return std::nullopt;
}

}  // namespace vorn::commands::brain::sidecar
