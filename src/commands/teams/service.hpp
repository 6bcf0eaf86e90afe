#pragma once
// The teams server's service: started at set-up on a thread of its own, only
// with VORN_TEAMS_ENABLED exactly "1", never deferred; stopped at the exit.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ipc/app_handle.hpp"
#include "ipc/service.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::teams {

inline constexpr const char* DEFAULT_NODE_PROGRAM = "node";
inline constexpr const char* FALLBACK_TEAMS_DATA_DIR = "/tmp/vorn-teams";

// What the start is handed.
struct TeamsSidecarStart {
  std::string node;
  std::filesystem::path script;
  std::uint16_t port = DEFAULT_TEAMS_PORT;  // preferred; the start stores the one it got
  std::string data_dir;
  std::optional<std::string> auth_mode;   // TEAMS_AUTH_MODE
  std::optional<std::string> jwt_secret;  // SUPABASE_JWT_SECRET
};

// Empty members are the real operations.
struct TeamsBoot {
  // The Node.js program: the brain engine's, else "node".
  std::function<std::string(const AppHandle&)> node_program;
  std::function<std::optional<std::filesystem::path>()> resolve_script;
  // Called with the state's record locked: stores the port the server
  // listens on (the preferred one or, when that is taken, another), starts
  // the server and records it. True when it started.
  std::function<bool(TeamsSidecarData&, const TeamsSidecarStart&)> start;
  // Called after the lock is released, with the stored port and the server's
  // pid: waits until that server listens there and answers its health
  // route. True when it became healthy.
  std::function<bool(std::uint16_t port, int server_pid)> wait_healthy;
};

Service teams_server_service(TeamsBoot boot = {});

// The start thread's body.
void start_teams_sidecar_at_boot(const TeamsBoot& boot, std::shared_ptr<TeamsSidecarState> state,
                                 TeamsSidecarStart start);

std::string default_node_program();
// "<local data>/vorn/teams" as text (invalid UTF-8 replaced by U+FFFD).
std::string teams_data_dir(const std::filesystem::path& local_data);
std::string fallback_teams_data_dir();

}  // namespace vorn::commands::teams
