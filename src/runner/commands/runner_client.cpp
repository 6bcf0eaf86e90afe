#include "runner/commands/runner_client.hpp"

#include <curl/curl.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_file.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/text/utf8.hpp"
#include "base/whole_file.hpp"
#include "commands/http_transport/curl_exchange.hpp"
#include "platform/net/listener_owner.hpp"
#include "platform/process/process.hpp"

namespace vorn::runner::commands {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* LOG_TARGET = "app_lib::runner::commands::runner_client";

// The most of a health answer kept; a longer one counts as no answer.
constexpr std::size_t MAX_HEALTH_BODY = 1024 * 1024;

fs::path state_file_path(const fs::path& local_data) { return local_data / "vorn-warden" / "state.json"; }

struct HealthProbe {
  bool answered = false;  // a 2xx answer came within the time limit
  std::string body;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  if (body->size() + n > MAX_HEALTH_BODY) return 0;  // fails the transfer
  body->append(data, n);
  return n;
}

// GET http://127.0.0.1:{port}/health with the bearer token, everything
// (connect included) within `timeout`.
Result<HealthProbe> probe_health(std::uint16_t port, const std::string& token, std::chrono::milliseconds timeout) {
  vorn::commands::http_transport::CurlEasy c;
  if (!c.valid()) return err("HTTP client error: curl_easy_init failed");
  HealthProbe probe;
  // Port 0 names no server: the request cannot be sent.
  if (port == 0) return probe;
  const std::string url = fmt::format("http://127.0.0.1:{}/health", port);
  if (!c.add_header_line("Authorization: Bearer " + token)) return err("HTTP client error: out of memory");
  long ms = std::max<long>(1, static_cast<long>(timeout.count()));
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  c.use_headers();
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // never through a proxy: the token stays on loopback
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &probe.body);
  if (curl_easy_perform(h) != CURLE_OK) return HealthProbe{};
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  probe.answered = status >= 200 && status <= 299;
  return probe;
}

// The pid in the daemon's instance file "state.json" of its data folder
// ({"pid":N}, written once it holds its single-instance lock).
std::optional<int> read_instance_pid(const fs::path& dir) {
  auto doc = read_json_file(dir / "state.json");
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("pid");
  if (it == doc->end() || !it->is_number_unsigned()) return std::nullopt;
  const auto pid = it->get<std::uint64_t>();
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  return static_cast<int>(pid);
}

Result<fs::path> data_dir(const RunnerClientContext& ctx) {
  if (!ctx.local_data) return err("Failed to get data dir: the local data folder could not be resolved");
  return *ctx.local_data;
}

Result<json> status_with(const RunnerClientContext& ctx, std::chrono::milliseconds timeout) {
  if (!runner_gate_open(ctx.env)) return json{{"enabled", false}, {"running", false}};
  auto dir = data_dir(ctx);
  if (!dir) return err(dir.error());
  auto text = read_whole_file(state_file_path(*dir).string());
  if (!text || !utf8_valid(*text)) return json{{"enabled", true}, {"running", false}};
  RunnerEndpoint endpoint = parse_runner_state(*text);
  // The token goes only to the daemon itself: the socket on the port must be
  // held by the process that the instance file names, not by one it started (another program may
  // have taken the port while no daemon ran).
  const std::optional<int> daemon = read_instance_pid(*dir);
  if (endpoint.port != 0 &&
      (!daemon || !platform::loopback_listener_belongs_to(endpoint.port, *daemon, /*with_descendants=*/false))) {
    VLOG_WARN(LOG_TARGET, "runner status: port {} is not held by the runner daemon{}; its token was not sent",
              endpoint.port, daemon ? fmt::format(" (pid {})", *daemon) : std::string());
    return json{{"enabled", true}, {"port", endpoint.port}, {"running", false}};
  }
  auto probe = probe_health(endpoint.port, endpoint.token, timeout);
  if (!probe) return err(probe.error());
  if (!probe->answered) return json{{"enabled", true}, {"port", endpoint.port}, {"running", false}};
  json health = json::parse(probe->body, nullptr, /*allow_exceptions=*/false);
  if (health.is_discarded()) health = nullptr;
  return json{{"enabled", true}, {"health", std::move(health)}, {"port", endpoint.port}, {"running", true}};
}

}  // namespace

bool runner_gate_open(const EnvReader& env) {
  auto v = env("VORN_RUNNER");
  return v && utf8_valid(*v);
}

RunnerEndpoint parse_runner_state(const std::string& text) {
  RunnerEndpoint out;
  const json doc = parse_json_value(text).value_or(json());
  if (!doc.is_object()) return out;
  if (auto it = doc.find("port"); it != doc.end()) {
    if (it->is_number_unsigned()) {
      out.port = static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFF);
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      out.port = static_cast<std::uint16_t>(it->get<std::int64_t>() & 0xFFFF);
    }
  }
  if (auto it = doc.find("token"); it != doc.end() && it->is_string()) out.token = it->get<std::string>();
  return out;
}

RunnerClientContext runner_client_context(const AppHandle& app) {
  RunnerClientContext ctx;
  ctx.local_data = app.paths().local_data;
  ctx.current_exe = []() -> Result<fs::path> {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return err(os_error_text(ec.value()));
    return exe;
  };
  return ctx;
}

Result<json> runner_status(const RunnerClientContext& ctx) { return status_with(ctx, ctx.probe_timeout); }

Result<json> runner_ensure_started(const RunnerClientContext& ctx) {
  if (!runner_gate_open(ctx.env)) return json{{"enabled", false}, {"started", false}};
  auto status = runner_status(ctx);
  if (!status) return err(status.error());
  if ((*status)["running"] == true) return json{{"alreadyRunning", true}, {"enabled", true}, {"started", false}};
  auto dir = data_dir(ctx);
  if (!dir) return err(dir.error());
  auto exe = ctx.current_exe ? ctx.current_exe() : Result<fs::path>(err("no way to find the running program"));
  if (!exe) return errf("Failed to get current exe: {}", exe.error());
  const fs::path program = exe->parent_path() / "vorn-warden";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(program, ec))) return errf("Runner binary not found at {}", program.string());

  platform::DetachedSpawn extra;
  extra.env = {{"VORN_RUNNER_DATA_DIR", dir->string()}};
  extra.discard_output = true;
  auto pid = platform::spawn_detached(program.string(), {program.string()}, extra);
  if (!pid) return errf("Failed to spawn runner: {}", pid.error());

  // Until it answers /health (its state file written, its port bound) or
  // has ended (another daemon won the start, or the port is taken).
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + ctx.start_wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) break;
    auto probe = status_with(ctx, std::min(left, ctx.probe_timeout));
    if (probe && (*probe)["running"] == true) break;
    // The daemon is our child until it ends; a thread of ours reaps it then.
    if (::kill(*pid, 0) != 0 && errno == ESRCH) break;
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
  }
  return json{{"enabled", true}, {"started", true}};
}

}  // namespace vorn::runner::commands
