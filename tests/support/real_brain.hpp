#pragma once
// The real brain engine in tests: brain folders made by its "init", notes
// written as the engine's article files, the engine's runs seen through a
// wrapper that logs every start, and a relay that records what the
// application sends to a running engine before passing it on.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/brain/config/bin_resolve.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/states.hpp"
#include "support/engine_standin.hpp"
#include "support/loopback_port.hpp"
#include "support/temp_files.hpp"

namespace vorn::test {

// The engine this build uses (the development script and "node").
commands::brain::config::BrainBins real_brain_bins();

// Runs the engine's "init --brain DIR"; the folder is made first.
void init_real_brain(const std::filesystem::path& brain);

// Writes notes/note/<id>.html: an article titled `title` holding `body`
// (HTML) as its text.
void write_note(const std::filesystem::path& brain, const std::string& id, const std::string& title,
                const std::string& body);

// A `node` that appends one line per start to `log` ("run" and each argument
// in brackets: "run [script] [search] [--strip] ...") and then runs the real
// node with the same arguments. The script is made in `dir`.
commands::brain::config::BrainBins logging_bins(const std::filesystem::path& dir, const std::filesystem::path& log);

// The lines of a file.
std::vector<std::string> file_lines(const std::filesystem::path& file);

// An HTTP relay on 127.0.0.1: every request is kept (as the engine stand-in
// keeps them) and passed on unchanged to 127.0.0.1:<target_port>, whose
// status and body come back. With `status` set, the relay answers itself
// with that status and `body` instead.
class EngineRelay {
 public:
  struct Options {
    int target_port = 0;
    int status = 0;  // 0: pass the request on
    std::string body;
  };
  explicit EngineRelay(Options options);
  ~EngineRelay();
  EngineRelay(const EngineRelay&) = delete;
  EngineRelay& operator=(const EngineRelay&) = delete;

  int port() const;
  std::vector<StandinRequest> requests() const;
  // The requests' targets (path and query) exactly as sent, in order.
  std::vector<std::string> targets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An application for the brain commands: a temporary home ($HOME), its
// configuration folder (<tmp>/config, also VORN_APP_CONFIG_DIR as the brain
// service reads it) and local data folder (<tmp>/data), the project states
// and BrainState (its own `token`, so that an engine of another test running
// beside it never answers this one's probes), and every event kept. The engine started
// through it is stopped at the end.
struct BrainQueryEnv {
  TempDir tmp;
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  std::shared_ptr<ProjectState> project = std::make_shared<ProjectState>();
  std::shared_ptr<ProjectRegistry> registry = std::make_shared<ProjectRegistry>();
  std::shared_ptr<BrainState> brain = std::make_shared<BrainState>();
  ReservedPort engine_port;  // held while the environment lives: the engine's port
  AppHandle app;
  std::string token;  // "tok-q-<pid>-<n>"

  BrainQueryEnv();
  ~BrainQueryEnv();
  BrainQueryEnv(const BrainQueryEnv&) = delete;
  BrainQueryEnv& operator=(const BrainQueryEnv&) = delete;

  // Starts the real engine for `brain` on a free port (through the
  // application's own start); false when it did not become ready.
  bool start_engine(const std::string& brain);
  std::uint16_t port();
  // The pid of the engine BrainState holds, or 0.
  int engine_pid();
  // Registers `root` as the active project (entry id "p1"), with `brain_id`
  // cached when given.
  void activate(const std::string& root, std::optional<std::string> brain_id = std::nullopt);
  void set_port(std::uint16_t port);
  // The names of the events sent so far.
  std::vector<std::string> event_names();

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace vorn::test
