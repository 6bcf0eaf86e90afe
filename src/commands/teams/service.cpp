/*
 * Ties the teams server to the app's start and exit. The service's start step checks the opt-in
 * variable, finds the script, gathers the launch settings and hands them to a thread, which starts
 * the server under the state's lock and then waits for its health without it. The stop step ends
 * whatever process that shared state records. The operations behind the start are replaceable
 * functions, with real ones filled in where the caller gave none.
 */
#include "commands/teams/service.hpp"

#include "base/log.hpp"
#include "base/shutdown.hpp"
#include "base/text/utf8.hpp"
#include "commands/brain/config/bin_resolve.hpp"
#include "commands/teams/sidecar.hpp"
#include "platform/process/process.hpp"

namespace vorn::commands::teams {

namespace {

constexpr const char* TARGET = "app_lib";

// Each member is tested on its own, so a caller can replace one operation and keep the real ones
// for the rest. After this no member is empty, which the start path relies on: calling an empty
// std::function throws.
TeamsBoot with_real_operations(TeamsBoot b) {
  if (!b.node_program) {
    b.node_program = [](const AppHandle& app) {
      auto bins = brain::config::resolve_brain_bins_for_app(app);
      return bins ? bins->node : default_node_program();
    };
  }
  if (!b.resolve_script) b.resolve_script = [] { return resolve_teams_server_script(); };
  if (!b.start) {
    b.start = [](TeamsSidecarData& data, const TeamsSidecarStart& start) {
      TeamsServerLaunch launch;
      launch.node = start.node;
      launch.script = start.script;
      launch.port = start.port;
      launch.data_dir = start.data_dir;
      // Absent becomes empty text, which spawn_teams_sidecar leaves out of the server's
      // environment.
      launch.auth_mode = start.auth_mode.value_or("");
      launch.jwt_secret = start.jwt_secret.value_or("");
      return spawn_teams_sidecar(data, launch);
    };
  }
  if (!b.wait_healthy) {
    b.wait_healthy = [](std::uint16_t port, int server_pid) { return wait_teams_sidecar_healthy(port, server_pid); };
  }
  return b;
}

// A missing reader, an unset variable and a value that is not valid UTF-8 all read as absent; a
// variable set to empty text is still returned.
std::optional<std::string> env_text(const EnvReader& env, const char* name) {
  if (!env) return std::nullopt;
  auto v = env(name);
  if (!v || !utf8_valid(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::string default_node_program() { return DEFAULT_NODE_PROGRAM; }

std::string teams_data_dir(const std::filesystem::path& local_data) {
  return utf8_lossy((local_data / "vorn" / "teams").string());
}

std::string fallback_teams_data_dir() { return FALLBACK_TEAMS_DATA_DIR; }

void start_teams_sidecar_at_boot(const TeamsBoot& boot, std::shared_ptr<TeamsSidecarState> state,
                                 TeamsSidecarStart start) {
  bool started = false;
  // Holds the preferred port only until the start has run; the record's port replaces it below,
  // since the server may listen elsewhere.
  std::uint16_t port = start.port;
  int pid = 0;
  {
    auto l = state->inner.lock();
    if (!l) {
      VLOG_WARN(TARGET, "TeamsSidecarState lock poisoned ({}) \u2014 Teams sidecar not started this session",
                l.error());
      return;
    }
    started = boot.start(**l, start);
    port = (*l)->port;
    // A start that recorded no process leaves pid at 0.
    if ((*l)->process) pid = (*l)->process->pid();
  }
  // The readiness wait holds no lock: `teams_health` and the exit clean-up
  // are never held up by a server that is slow to answer.
  bool healthy = false;
  if (started) {
    healthy = boot.wait_healthy(port, pid);
    // The exit clean-up came first: the program is tearing down, nothing to report.
    if (APP_SHUTTING_DOWN.load()) return;
  }
  if (healthy) {
    VLOG_INFO(TARGET, "Teams sidecar ready at :{}", port);
  } else {
    // Also reached when the start itself returned false, in which case no health wait took place.
    VLOG_WARN(TARGET, "Teams sidecar did not become healthy \u2014 teams capture will fail");
  }
}

Service teams_server_service(TeamsBoot given) {
  // Shared ownership keeps the operations alive for the start thread, which may outlast both this
  // call and the service's start step.
  auto boot = std::make_shared<const TeamsBoot>(with_real_operations(std::move(given)));
  Service s;
  s.name = "teams sidecar";
  s.start = [boot](ServiceContext& c) -> Result<void> {
    auto enabled = env_text(c.runtime.env, "VORN_TEAMS_ENABLED");
    // Values such as "true" or "1 " leave the server off. That counts as success, as do a missing
    // script and a missing state below, so none of them fails the app's set-up.
    if (!enabled || *enabled != "1") return {};
    std::optional<std::filesystem::path> script = boot->resolve_script();
    if (!script) {
      VLOG_WARN(TARGET, "VORN_TEAMS_ENABLED=1 but server script not found \u2014 sidecar not started");
      return {};
    }
    auto teams = c.app.try_state<TeamsSidecarState>();
    if (!teams) return {};
    TeamsSidecarStart start;
    start.node = boot->node_program(c.app);
    start.script = *script;
    const auto& local = c.app.paths().local_data;
    start.data_dir = local ? teams_data_dir(*local) : fallback_teams_data_dir();
    start.port = DEFAULT_TEAMS_PORT;  // preferred: the start moves to a free port when it is taken
    start.auth_mode = env_text(c.runtime.env, "TEAMS_AUTH_MODE");
    start.jwt_secret = env_text(c.runtime.env, "SUPABASE_JWT_SECRET");
    // Everything the thread needs is captured by value, because the context is only a reference
    // for the length of this call. The lambda is mutable so that the settings can be moved out of
    // the capture.
    c.runtime.spawn_thread([boot, teams, start = std::move(start)]() mutable {
      start_teams_sidecar_at_boot(*boot, teams, std::move(start));
    });
    return {};
  };
  s.stop = [](const AppHandle& app) { stop_teams_sidecar_for_exit(app.try_state<TeamsSidecarState>()); };
  return s;
}

}  // namespace vorn::commands::teams
