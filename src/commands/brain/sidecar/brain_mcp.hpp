#pragma once
// The per-mission MCP configuration file through which a `claude` mission
// reaches the brain's search: it names one server, "brain", the search
// server script run with the engine's Node.js, and hands it the brain folder
// and the engine's port and bearer token. Because it holds the token, it is
// made fresh in the private temporary folder (mode 0600, never through a
// link, a random part in its name) and the mission removes it at its end.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/brain/config/bin_resolve.hpp"

namespace vorn::commands::brain::sidecar {

inline constexpr const char* BRAIN_MCP_LOG_TARGET = "app_lib::commands::agent::brain_mcp";
inline constexpr const char* BRAIN_SEARCH_SERVER_NOT_FOUND_TEXT =
    "brain-search-server.mjs not found \u2014 brain MCP unavailable";

// The search server: <source tree>/resources/brain-mcp/brain-search-server.mjs
// on the machine that built the program, else the same under the program's
// own folder; none when neither exists.
std::optional<std::string> find_brain_search_server();

// The file's bytes: compact JSON, keys in ascending order, every leaf a string.
std::string brain_mcp_config_text(const config::BrainBins& bins, const std::string& server_script,
                                  const std::string& brain_dir, std::uint16_t port, const std::string& token);

// Writes the file and answers its path; none (with a log line) when there is
// no brain at `brain_dir`, no engine, no search server or no file could be
// written.
std::optional<std::filesystem::path> build_brain_mcp_config(std::string_view mission_id, const std::string& brain_dir,
                                                            std::uint16_t port, const std::string& token);

}  // namespace vorn::commands::brain::sidecar
