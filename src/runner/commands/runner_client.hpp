#pragma once
// The client of the runner daemon vorn-warden, behind the opt-in VORN_RUNNER
// (set to anything, the empty text included): whether the daemon runs
// (runner_status) and starting it when it does not (runner_ensure_started).
//
// The daemon is found through its state file "vorn-warden/state.json" in the
// application's local data folder (the folder handed to it as
// VORN_RUNNER_DATA_DIR), which holds its loopback port and bearer token; the
// client calls only GET /health on 127.0.0.1, and only once the socket
// listening on the port is held by the daemon whose pid its instance file
// "state.json" (in the same data folder) names: a program that took the port
// while no daemon ran is never sent the token, and the daemon counts as not
// running. Every probe has a time limit, so a daemon that hangs never holds a
// command up. Answers are
// JSON objects with their keys in ascending order.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/env.hpp"
#include "base/result.hpp"
#include "ipc/app_handle.hpp"

namespace vorn::runner::commands {

inline constexpr std::chrono::milliseconds RUNNER_PROBE_TIMEOUT{2000};
// How long ensure-started waits for the daemon it started to answer.
inline constexpr std::chrono::milliseconds RUNNER_START_WAIT{5000};

// What the client reads from outside: the environment (the gate), the local
// data folder and the path of the running program (the daemon lies beside it).
struct RunnerClientContext {
  EnvReader env = real_env;
  std::optional<std::filesystem::path> local_data{};
  std::function<Result<std::filesystem::path>()> current_exe{};
  std::chrono::milliseconds probe_timeout = RUNNER_PROBE_TIMEOUT;
  std::chrono::milliseconds start_wait = RUNNER_START_WAIT;
};

// The context of the running application: its environment, its local data
// folder and /proc/self/exe.
RunnerClientContext runner_client_context(const AppHandle& app);

// The gate is open when VORN_RUNNER is set to valid UTF-8.
bool runner_gate_open(const EnvReader& env);

// The port and token of a state file's text (port: its low 16 bits, 0 for
// anything but a non-negative integer; token: empty for anything but text).
struct RunnerEndpoint {
  std::uint16_t port = 0;
  std::string token;
};
RunnerEndpoint parse_runner_state(const std::string& text);

// {"enabled":false,"running":false} | {"enabled":true,"running":false} |
// {"enabled":true,"port":P,"running":false} |
// {"enabled":true,"health":H,"port":P,"running":true}; or "Failed to get
// data dir: {}" / "HTTP client error: {}".
Result<nlohmann::json> runner_status(const RunnerClientContext& ctx);

// {"enabled":false,"started":false} |
// {"alreadyRunning":true,"enabled":true,"started":false} |
// {"enabled":true,"started":true}; or an error of runner_status, "Failed to
// get data dir: {}", "Failed to get current exe: {}", "Runner binary not
// found at {}", "Failed to spawn runner: {}". The daemon is started detached
// (it outlives the application and is never stopped by it), with its output
// discarded; the call then waits (at most start_wait) until it answers
// /health or has ended.
Result<nlohmann::json> runner_ensure_started(const RunnerClientContext& ctx);

}  // namespace vorn::runner::commands
