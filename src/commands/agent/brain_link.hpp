#pragma once
// What a mission asks of the brain service: the active project's brain
// folder and the brain engine's loopback port and bearer token, taken once
// when the mission is launched, and the per-mission MCP configuration file
// through which a `claude` mission reaches the brain's search tool.
//
// The brain service registers a MissionBrainServices as managed state. Until
// it does (or with members left empty), a mission gets no brain folder, the
// default port and no token, writes no MCP file and runs without brain
// search.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/app_handle.hpp"
#include "ipc/project_registry.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::agent {

struct MissionBrainLink {
  std::string brain_dir;  // empty: no brain
  std::uint16_t port = DEFAULT_BRAIN_PORT;
  std::string token;
};

struct MissionBrainServices {
  // The active project's brain folder (active_brain_dir).
  std::function<std::string(ProjectState& project)> active_brain_dir;
  // The engine's port and a copy of its token (snapshot_brain_connection).
  std::function<std::pair<std::uint16_t, std::string>(const AppHandle& app)> snapshot_connection;
  // Writes the mission's MCP configuration file and answers its path; none
  // when the brain cannot be reached (build_brain_mcp_config).
  std::function<std::optional<std::filesystem::path>(std::string_view mission_id, const MissionBrainLink& link)>
      build_mcp_config;
};

// The brain as the mission sees it at launch.
MissionBrainLink snapshot_mission_brain(const AppHandle& app, ProjectState& project);

// The mission's MCP configuration file, when the brain service wrote one.
std::optional<std::filesystem::path> build_brain_mcp_config(const AppHandle& app, std::string_view mission_id,
                                                           const MissionBrainLink& link);

// The tool name under which the brain's search reaches a `claude` mission.
inline constexpr const char* BRAIN_SEARCH_TOOL = "mcp__brain__brain_search";

}  // namespace vorn::commands::agent
