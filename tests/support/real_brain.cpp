/*
 * Runs the real engine for tests, either directly for a one-off "init" or as a daemon held by an
 * application environment. The environment fills the shared states first, then builds the
 * application handle on them, and stops the engine before its folder and port go. The relay stands
 * between application and engine: its server thread records each request under a mutex, then
 * answers with a fixed reply or forwards it. The accessors return copies taken under the same
 * mutex, so a test can read them while requests arrive.
 */
#include "support/real_brain.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "commands/brain/config/app_env.hpp"
#include "commands/brain/sidecar/command.hpp"
#include "commands/brain/sidecar/process.hpp"
#include "platform/process/process.hpp"
#include "support/temp_files.hpp"

namespace vorn::test {

namespace cfg = commands::brain::config;
namespace fs = std::filesystem;

// Turns a failed lookup into an exception, so callers can use the result without checking it.
cfg::BrainBins real_brain_bins() {
  auto bins = cfg::resolve_brain_bins();
  if (!bins) throw std::runtime_error("the brain engine of this build is missing: " + bins.error());
  return *bins;
}

void init_real_brain(const fs::path& brain) {
  fs::create_directories(brain);
  auto o = commands::brain::sidecar::brain_command(real_brain_bins(), brain.string(), {"init", "--brain", brain.string()},
                                                   commands::brain::sidecar::Telemetry::Off);
  // Both outputs are piped so they can be collected; the error output becomes the text of the
  // exception below when the engine fails.
  o.stdout_mode = platform::OutputMode::Pipe;
  o.stderr_mode = platform::OutputMode::Pipe;
  auto run = platform::run_and_collect(std::move(o));
  if (!run || !run->status.success()) {
    throw std::runtime_error("engine init failed for " + brain.string() + ": " +
                             (run ? run->stderr_bytes : run.error()));
  }
}

void write_note(const fs::path& brain, const std::string& id, const std::string& title, const std::string& body) {
  // The id names both the file and the article element, which keeps the two equal. Title and body
  // are inserted without escaping, so markup in them becomes part of the article.
  write_file_text(brain / "notes" / "note" / (id + ".html"),
                  "<article id=\"" + id + "\" data-cortesa-type=\"note\"><h1>" + title + "</h1><p>" + body +
                      "</p></article>\n");
}

cfg::BrainBins logging_bins(const fs::path& dir, const fs::path& log) {
  const fs::path script = dir / "logging-node.sh";
  // The braces send the whole line to the log through one append. Arguments "a" and "b c" give
  // "run [a] [b c]". `exec` replaces the shell with node, so the pid and exit status the caller
  // sees are node's own. The log path stands in single quotes and must not contain one.
  write_file_text(script, "#!/bin/sh\n{ printf 'run'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; } >> '" +
                              log.string() + "'\nexec node \"$@\"\n");
  ::chmod(script.c_str(), 0755);
  // The wrapper takes the place of node, while the engine script stays the real one.
  return {script.string(), real_brain_bins().script};
}

std::vector<std::string> file_lines(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(read_file_text(file));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// `mutex` guards `requests` and `targets`, which the server's handlers fill while a test reads
// them. `options` and `port` are set before the listening thread starts.
struct EngineRelay::Impl {
  Options options;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<StandinRequest> requests;
  std::vector<std::string> targets;  // as sent, undecoded

  void handle(const httplib::Request& req, httplib::Response& res) {
    StandinRequest r;
    r.method = req.method;
    r.path = req.path;
    // The query is cut from the raw target, so its encoding is kept: "/s?q=a%20b" gives "q=a%20b".
    const auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.authorization = req.get_header_value("Authorization");
    r.warmup = req.get_header_value("X-Vorn-Warmup");
    r.body = req.body;
    {
      // Both lists grow under one lock, so the same index means the same request in each.
      // Recording comes before forwarding, so a request is kept even when the engine does not
      // answer. The lock is released before the network call, so a slow engine does not block
      // readers.
      std::lock_guard<std::mutex> l(mutex);
      requests.push_back(r);
      targets.push_back(req.target);
    }
    if (options.status != 0) {
      res.status = options.status;
      res.set_content(options.body, "application/json");
      return;
    }
    httplib::Client client("127.0.0.1", options.target_port);
    // The target is already encoded as the application sent it; the client must not encode it
    // again.
    client.set_url_encode(false);
    client.set_read_timeout(60, 0);
    httplib::Headers headers;
    if (!r.authorization.empty()) headers.emplace("Authorization", r.authorization);
    auto answer = req.method == "POST" ? client.Post(req.target.c_str(), headers, req.body, "application/json")
                                       : client.Get(req.target.c_str(), headers);
    // No answer at all, such as a refused connection or a read timeout, becomes a 502; an error
    // status from the engine is passed on as it is.
    if (!answer) {
      res.status = 502;
      return;
    }
    res.status = answer->status;
    res.set_content(answer->body, "application/json");
  }
};

EngineRelay::EngineRelay(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // The handlers and the thread hold the address of the heap-allocated Impl, which stays fixed
  // until the destructor has joined the thread.
  Impl* impl = impl_.get();
  auto h = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  impl->server.Get(".*", h);
  impl->server.Post(".*", h);
  // Binding happens before the thread starts, so the port is known when the constructor returns.
  // The wait below makes sure the server is running by then, so a first request or an early stop()
  // finds it up.
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

EngineRelay::~EngineRelay() {
  // stop() makes the listening call return, which lets the join finish before Impl is destroyed.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int EngineRelay::port() const { return impl_->port; }

std::vector<StandinRequest> EngineRelay::requests() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->requests;
}

std::vector<std::string> EngineRelay::targets() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->targets;
}

BrainQueryEnv::BrainQueryEnv() {
  auto paths = std::make_shared<AppPaths>();
  paths->local_data = tmp.path / "data";
  paths->config = tmp.path / "config";
  states->manage(project);
  states->manage(registry);
  states->manage(brain);
  // The pid separates test processes and the counter separates environments within one process: in
  // process 4711 the first token is "tok-q-4711-0", the next "tok-q-4711-1".
  static std::atomic<int> made{0};
  const int n = made++;
  token = "tok-q-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  (*brain->inner.lock())->token = token;
  // The engine's port is held for this environment's life (nothing else
  // takes it; the engine binds it beside the held socket), so no stand-in of
  // a test running beside this one can answer this engine's readiness probe.
  (*brain->inner.lock())->port = engine_port.port();
  app = AppHandle(states, paths, [this](std::string_view name, std::string) {
    std::lock_guard<std::mutex> l(mutex_);
    events_.emplace_back(name);
  });
  const std::string home = tmp.str();
  const std::string config = (tmp.path / "config").string();
  // The reader holds its own copies of the two paths. Every other name reads as unset, so the
  // developer's real environment does not leak into the test.
  cfg::set_app_env_reader_for_test([home, config](const char* name) -> std::optional<std::string> {
    const std::string n(name);
    if (n == "HOME") return home;
    if (n == "VORN_APP_CONFIG_DIR") return config;
    return std::nullopt;
  });
}

BrainQueryEnv::~BrainQueryEnv() {
  // Runs before the members are destroyed, so the engine ends while its folder and reserved port
  // still exist.
  if (auto l = brain->inner.lock()) commands::brain::sidecar::stop_brain_daemon(**l);
  cfg::set_app_env_reader_for_test({});
}

bool BrainQueryEnv::start_engine(const std::string& brain_dir) {
  return commands::brain::sidecar::start_or_restart_brain_sidecar(*brain, real_brain_bins(), brain_dir, port());
}

std::uint16_t BrainQueryEnv::port() { return (*brain->inner.lock())->port; }

void BrainQueryEnv::set_port(std::uint16_t p) { (*brain->inner.lock())->port = p; }

int BrainQueryEnv::engine_pid() {
  // The lock is held over both the check and the pid call, so the engine cannot be replaced
  // between them.
  auto l = brain->inner.lock();
  return (*l)->engine ? (*l)->engine->pid() : 0;
}

// The registry lock is released before the project's root is locked, so the two are never held
// together. A second call adds another entry with the same id "p1".
void BrainQueryEnv::activate(const std::string& root, std::optional<std::string> brain_id) {
  {
    auto l = registry->inner.lock();
    (*l)->open.push_back({"p1", root, std::move(brain_id)});
    (*l)->active_id = "p1";
  }
  **project->root.lock() = root;
}

std::vector<std::string> BrainQueryEnv::event_names() {
  std::lock_guard<std::mutex> l(mutex_);
  return events_;
}

}  // namespace vorn::test
