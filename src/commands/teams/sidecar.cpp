/*
 * Finds, launches, probes and stops the local teams server, a Node.js child process. A launch
 * reserves a loopback port, passes the open listener to the child and records port and process in
 * the shared state; the health wait and the stop work from that record. Functions taking
 * TeamsSidecarData expect the caller to hold the state's lock, while those taking
 * TeamsSidecarState lock it themselves. Network waits happen after the lock is released, so a slow
 * server does not block other users of the state.
 */
#include "commands/teams/sidecar.hpp"

#include <thread>

#include <fmt/core.h>

#include "base/limits/local_port.hpp"
#include "base/log.hpp"
#include "base/shutdown.hpp"
#include "base/text/utf8.hpp"
#include "commands/github_oauth/http_call.hpp"
#include "commands/web/http_client.hpp"
#include "platform/net/listener_owner.hpp"
#include "platform/process/process.hpp"

#ifndef VORN_TEAMS_DEV_ROOT
#error "VORN_TEAMS_DEV_ROOT is set by the build"
#endif

namespace vorn::commands::teams {

namespace fs = std::filesystem;
using github_oauth::HttpCall;
using github_oauth::send_http;

namespace {

// Whether the path's metadata can be read.
bool metadata_readable(const fs::path& p) {
  // The error_code form reports failure without throwing. Links are followed, so a dangling link
  // counts as absent, while a directory would pass.
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

// The numeric address avoids name lookup, where "localhost" could resolve to the IPv6 loopback
// instead.
std::string health_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/health", port); }

}  // namespace

fs::path teams_dev_script_path() {
  return fs::path(VORN_TEAMS_DEV_ROOT) / "VornBrain-Teams" / "dist" / "server" / "main.js";
}

// The dev script wins when both exist. Otherwise an executable in /opt/vorn leads to
// /opt/vorn/resources/teams-server/main.js, and without an executable folder only the dev path is
// tried.
std::optional<fs::path> resolve_teams_server_script_in(const fs::path& dev_script,
                                                       const std::optional<fs::path>& exe_dir) {
  if (metadata_readable(dev_script)) {
    VLOG_INFO(SIDECAR_TARGET, "Teams server: dev script at {}", utf8_lossy(dev_script.string()));
    return dev_script;
  }
  VLOG_DEBUG(SIDECAR_TARGET, "Teams server: dev script not found at {} \u2014 checking prod path",
             utf8_lossy(dev_script.string()));
  if (exe_dir) {
    fs::path prod = *exe_dir / "resources" / "teams-server" / "main.js";
    if (metadata_readable(prod)) {
      VLOG_INFO(SIDECAR_TARGET, "Teams server: prod script at {}", utf8_lossy(prod.string()));
      return prod;
    }
  }
  VLOG_INFO(SIDECAR_TARGET, "Teams server: script not found (sidecar will not start)");
  return std::nullopt;
}

std::optional<fs::path> resolve_teams_server_script() {
  std::error_code ec;
  // The kernel's link names the running executable whatever the working directory or argv[0]. If
  // it cannot be read, the search goes on with the dev path alone.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::optional<fs::path> exe_dir;
  if (!ec && exe.has_parent_path()) exe_dir = exe.parent_path();
  return resolve_teams_server_script_in(teams_dev_script_path(), exe_dir);
}

// Needs the state's lock held. The port is stored before the spawn and stays changed if that
// fails, while the process is recorded only on success.
bool spawn_teams_sidecar(TeamsSidecarData& data, const TeamsServerLaunch& launch) {
  // This process's copy of the listener closes on return: from then on only
  // the server holds it, and the port is free again once the server ends.
  std::optional<limits::LocalListener> listener = limits::listen_local(launch.port);
  // With a listener this is the port really obtained, which can differ from the preferred one.
  // Without one the server gets the preferred number and no descriptor.
  const std::uint16_t port = listener ? listener->port : launch.port;
  data.port = port;
  platform::SpawnOptions o;
  o.argv = {launch.node, launch.script.string()};
  o.env.emplace_back("VBT_PORT", std::to_string(port));
  if (listener) {
    // Handing over the open socket leaves no gap in which another program could take the port
    // between choosing it and the server listening. The server is told descriptor 3, the first
    // after the three standard streams, whatever the socket's number is here.
    o.pass_fd = listener->socket.get();
    o.env.emplace_back(TEAMS_LISTEN_FD_ENV, "3");
  }
  o.env.emplace_back("VBT_DATA_DIR", launch.data_dir);
  if (!launch.auth_mode.empty()) o.env.emplace_back("TEAMS_AUTH_MODE", launch.auth_mode);
  if (!launch.jwt_secret.empty()) o.env.emplace_back("SUPABASE_JWT_SECRET", launch.jwt_secret);
  o.stdin_mode = platform::StdinMode::Null;
  // Nothing here reads the server's output, and a pipe left undrained would fill up and block it.
  o.stdout_mode = platform::OutputMode::Null;
  o.stderr_mode = platform::OutputMode::Null;
  auto child = platform::Child::spawn(o);
  if (!child) {
    VLOG_WARN(SIDECAR_TARGET, "Teams sidecar failed to spawn: {}", child.error());
    return false;
  }
  VLOG_INFO(SIDECAR_TARGET, "Teams sidecar started (pid={}, port={})", child->pid(), port);
  // Moves the child into the record, so its pid has to be logged before this step.
  data.process = std::make_shared<platform::Child>(std::move(*child));
  return true;
}

// Sleeps before every attempt, the first included, since a fresh process needs time to listen. A
// given sleep function replaces the real delay. A wrong listener, a failed connection and a
// non-2xx reply all just use up one attempt.
bool wait_teams_sidecar_healthy(std::uint16_t port, int server_pid,
                                const std::function<void(std::chrono::milliseconds)>& sleep) {
  for (int attempt = 1; attempt <= HEALTH_ATTEMPTS; ++attempt) {
    if (sleep) {
      sleep(HEALTH_ATTEMPT_DELAY);
    } else {
      std::this_thread::sleep_for(HEALTH_ATTEMPT_DELAY);
    }
    // An exit under way stopped the server (or is about to): no more probes.
    if (APP_SHUTTING_DOWN.load()) return false;
    // Only our server's answer makes it ready, not that of whatever else
    // might listen on the port.
    if (!platform::loopback_listener_belongs_to(port, server_pid)) {
      VLOG_DEBUG(SIDECAR_TARGET, "Teams sidecar /health: nothing of the server (pid {}) listens on port {} (attempt {})",
                 server_pid, port, attempt);
      continue;
    }
    HttpCall probe;
    probe.url = health_url(port);
    probe.timeout = HEALTH_PROBE_TIMEOUT;
    auto reply = send_http(probe);
    if (!reply) {
      VLOG_DEBUG(SIDECAR_TARGET, "Teams sidecar /health connect failed: {} (attempt {})", reply.error(), attempt);
      continue;
    }
    // A 204 counts as healthy; a 302 or 503 leads to another attempt.
    if (reply->status >= 200 && reply->status <= 299) {
      VLOG_INFO(SIDECAR_TARGET, "Teams sidecar healthy (port={}, attempt={})", port, attempt);
      return true;
    }
    VLOG_DEBUG(SIDECAR_TARGET, "Teams sidecar /health returned {} (attempt {})", web::status_with_reason(reply->status),
               attempt);
  }
  VLOG_WARN(SIDECAR_TARGET, "Teams sidecar did not become healthy within 5 s (port={})", port);
  return false;
}

// False covers a failed lock, a failed spawn and a server that never became healthy. In the last
// case the process stays recorded and is not stopped here, so stop_teams_sidecar still has to end
// it.
bool start_teams_sidecar(TeamsSidecarState& state, const TeamsServerLaunch& launch) {
  std::uint16_t port = 0;
  int pid = 0;
  {
    auto l = state.inner.lock();
    if (!l) return false;
    if (!spawn_teams_sidecar(**l, launch)) return false;
    port = (*l)->port;
    // The process is set here, because a spawn that returned true has just recorded it.
    pid = (*l)->process->pid();
  }
  return wait_teams_sidecar_healthy(port, pid);
}

void stop_teams_sidecar(TeamsSidecarData& data) {
  // Emptying the record first makes a second stop a no-op and keeps teams_health from taking the
  // ended server for a running one.
  std::shared_ptr<platform::Child> child = std::move(data.process);
  data.process.reset();
  if (!child) return;
  const int pid = child->pid();
  child->kill_tree_and_reap();
  VLOG_INFO(SIDECAR_TARGET, "Teams sidecar stopped (pid={})", pid);
}

void stop_teams_sidecar_for_exit(const std::shared_ptr<TeamsSidecarState>& state) {
  if (!state) return;
  auto l = state->inner.lock();
  if (!l) {
    VLOG_WARN(SIDECAR_TARGET, "app exit: teams sidecar lock failed: {}", l.error());
    return;
  }
  stop_teams_sidecar(**l);
}

// Copies port and process status under the lock, then sends the request without it. If the lock
// fails, the default port is asked and no token is sent.
Result<std::string> teams_health(const std::optional<std::string>& access_token, TeamsSidecarState& state) {
  std::uint16_t port = DEFAULT_TEAMS_PORT;
  bool ours_and_running = false;
  if (auto l = state.inner.lock()) {
    port = (*l)->port;
    ours_and_running = (*l)->process && !(*l)->process->handle().has_exited();
  }
  // No lock from here on.
  HttpCall call;
  call.url = health_url(port);
  call.timeout = TEAMS_HEALTH_TIMEOUT;
  // Once our server has exited, another program may answer on its port, so the token goes along
  // only while the recorded process is still running.
  if (access_token && !access_token->empty() && ours_and_running) {
    call.headers.emplace_back("Authorization", "Bearer " + *access_token);
  }
  auto reply = send_http(call);
  // Only a failed exchange or an unreadable body is an error. The status is not examined, so a 503
  // with a readable body comes back as that body's text.
  if (!reply) return errf("teams_health: {}", reply.error());
  if (!reply->body) return errf("teams_health text: {}", reply->body_error);
  return std::move(*reply->body);
}

}  // namespace vorn::commands::teams
