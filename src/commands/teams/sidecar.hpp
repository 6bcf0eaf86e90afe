#pragma once
// The teams server: a Node.js script shipped beside the program (or the
// development script of a developer's build), started once per run by the
// set-up hook when VORN_TEAMS_ENABLED is "1", probed on its "/health" route,
// stopped with its whole process tree by the exit clean-up, and asked for its
// health text by `teams_health`. Its state is TeamsSidecarState (the child
// and the port); every log record has the target SIDECAR_TARGET.
//
// Safe forms:
// - The start is split: the spawn runs under the state's lock, the readiness
//   probes run after it is released, each with a limit of
//   HEALTH_PROBE_TIMEOUT, so a server that accepts and never answers cannot
//   hold `teams_health` or the exit clean-up.
// - `teams_health` sends the caller's bearer token only to a server this
//   program started and that is still running; otherwise the request goes
//   without it. A token that cannot be a header value is refused before any
//   header is built, and no text of this module holds a token or the JWT
//   secret handed to the server.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::teams {

inline constexpr const char* SIDECAR_TARGET = "app_lib::teams_sidecar";
inline constexpr int HEALTH_ATTEMPTS = 10;
inline constexpr std::chrono::milliseconds HEALTH_ATTEMPT_DELAY{500};
inline constexpr std::chrono::milliseconds HEALTH_PROBE_TIMEOUT{1000};
inline constexpr std::chrono::milliseconds TEAMS_HEALTH_TIMEOUT{15000};

// The development script: the folder recorded at build time (two levels above
// the program's source folder: VORN_TEAMS_DEV_ROOT), then
// "VornBrain-Teams/dist/server/main.js".
std::filesystem::path teams_dev_script_path();

// The development script when it exists, else "resources/teams-server/main.js"
// beside the running program when that exists, else none; each outcome is
// logged ("Teams server: dev script at {}", "Teams server: prod script at
// {}", "Teams server: script not found (sidecar will not start)").
std::optional<std::filesystem::path> resolve_teams_server_script();
// The same with both places given (`exe_dir` none: the program's folder is unknown).
std::optional<std::filesystem::path> resolve_teams_server_script_in(
    const std::filesystem::path& dev_script, const std::optional<std::filesystem::path>& exe_dir);

// What a start is handed.
struct TeamsServerLaunch {
  std::string node;  // the Node.js program: a path, or a name found on PATH
  std::filesystem::path script;
  std::uint16_t port = DEFAULT_TEAMS_PORT;  // the preferred port
  std::string data_dir;
  std::string auth_mode;   // TEAMS_AUTH_MODE for the server; empty: not set
  std::string jwt_secret;  // SUPABASE_JWT_SECRET for the server; empty: not set
};

// The variable that names the listening socket a server is handed.
inline constexpr const char* TEAMS_LISTEN_FD_ENV = "VBT_LISTEN_FD";

// With the state's record locked: opens a listener on 127.0.0.1 at the
// launch's port, or at one the system hands out when that one is taken
// (limits::listen_local), and stores its port (whatever happens next); starts
// "node <script>" with VBT_PORT (that port), VBT_LISTEN_FD=3 (the listener,
// handed over as descriptor 3), VBT_DATA_DIR and the two optional variables
// over the program's environment, all three standard streams on /dev/null,
// and records the child. The listener is the server's alone once the call
// returns, so no other program can take the port while the server starts.
// Only when no listener can be opened at all is the server told the launch's
// port without one, and binds it itself. False when it could not be started
// (logged "Teams sidecar failed to spawn: {}").
bool spawn_teams_sidecar(TeamsSidecarData& data, const TeamsServerLaunch& launch);

// The readiness wait, without any lock: up to HEALTH_ATTEMPTS attempts, each
// after HEALTH_ATTEMPT_DELAY (through `sleep`). An attempt first checks that
// what listens on 127.0.0.1:{port} is the server `server_pid` (or a process
// it started), and skips the probe when it is not ("Teams sidecar /health:
// nothing of the server (pid {}) listens on port {} (attempt {})", debug);
// then one GET of http://127.0.0.1:{port}/health limited to
// HEALTH_PROBE_TIMEOUT. True at the first 2xx answer ("Teams sidecar healthy
// (port={}, attempt={})"); false after the last attempt ("Teams sidecar did
// not become healthy within 5 s (port={})"), or at once, without a word, once
// APP_SHUTTING_DOWN is set.
bool wait_teams_sidecar_healthy(std::uint16_t port, int server_pid,
                                const std::function<void(std::chrono::milliseconds)>& sleep = {});

// Spawn under the lock, then the wait (on the port the spawn stored) outside
// it. False when the lock is poisoned, the spawn failed or the server never
// became healthy.
bool start_teams_sidecar(TeamsSidecarState& state, const TeamsServerLaunch& launch);

// With the record locked: takes the child out, kills its tree and reaps it
// ("Teams sidecar stopped (pid={})"). Nothing to do without a child.
void stop_teams_sidecar(TeamsSidecarData& data);

// The exit clean-up's step: locks the state (a poisoned lock is logged,
// "app exit: teams sidecar lock failed: {}", and nothing else is done) and
// stops the server. A second run finds no child and does nothing.
void stop_teams_sidecar_for_exit(const std::shared_ptr<TeamsSidecarState>& state);

// `teams_health`: the body of GET http://127.0.0.1:{port}/health (port 7777
// when the lock is poisoned), whatever its status, with the bearer token as
// described above; 15 s at most. Errors "teams_health: {}" (no answer) and
// "teams_health text: {}" (the body could not be read).
Result<std::string> teams_health(const std::optional<std::string>& access_token, TeamsSidecarState& state);

}  // namespace vorn::commands::teams
