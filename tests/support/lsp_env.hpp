#pragma once
// Language-server tests: an application handle with a registered project
// root, the ProjectRegistry and an LspState managed, and every event kept
// with its payload exactly as written; the stand-in server
// (tests/fakes/fake_lsp_server.py) as the only server candidate; and no
// server left running at the end.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/app_handle.hpp"
#include "ipc/project_registry.hpp"
#include "ipc/states.hpp"
#include "lsp/session.hpp"
#include "support/event_sink.hpp"
#include "support/patience.hpp"
#include "support/git_repo.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"

namespace vorn::test {

class LspEnv : public NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    register_root(*registry, tmp.path);
    states->manage(registry);
    states->manage(lsp);
    auto paths = std::make_shared<AppPaths>();
    paths->local_data = tmp.path / "data";
    // Readers may still emit while the test object goes away: the sink's
    // events live as long as the last copy of the handle.
    app = sink_.handle(states, paths);
  }

  void TearDown() override {
    lsp::stop_all_lsp_for_exit(*lsp);
    NoLeftoverProcesses::TearDown();
  }

  // A folder in the registered root; `scenario` (when given) is the stand-in
  // server's fake-lsp.json there.
  std::string repo(const std::string& name, const std::optional<nlohmann::json>& scenario = std::nullopt) {
    std::filesystem::path dir = tmp.path / name;
    std::filesystem::create_directories(dir);
    if (scenario) write_file_text(dir / "fake-lsp.json", scenario->dump());
    return dir.string();
  }

  // Starts the stand-in server for `dir`; the session id.
  std::string start_fake(const std::string& dir, const std::string& language = "typescript") {
    auto id = lsp::lsp_start(dir, language, lsp, *registry, app, fake_search);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }

  // The bodies the stand-in server received, in order.
  static std::vector<std::string> received(const std::string& dir) {
    std::vector<std::string> lines;
    std::ifstream in(std::filesystem::path(dir) / "fake-lsp.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Waits until the stand-in server has received `n` bodies.
  static std::vector<std::string> wait_received(const std::string& dir, std::size_t n,
                                                std::chrono::milliseconds limit = kPatience) {
    std::vector<std::string> got;
    vorn::test::eventually([&] { return (got = received(dir)).size() >= n; }, limit);
    return got;
  }

  std::vector<SentEvent> events(const std::string& name) { return sink_.named(name); }

  // The first event named `name` whose payload holds `part`, waiting up to `limit`.
  std::optional<SentEvent> wait_event(const std::string& name, const std::string& part,
                                     std::chrono::milliseconds limit = kPatience) {
    return sink_.wait_until(
        [&](const SentEvent& e) { return e.name == name && e.payload.find(part) != std::string::npos; }, limit);
  }

  std::size_t session_count() {
    auto l = lsp->sessions.lock();
    return l ? (*l)->size() : 0;
  }

  // The pid of the server registered under `id`, or 0.
  int server_pid(const std::string& id) {
    auto l = lsp->sessions.lock();
    if (!l) return 0;
    auto it = (*l)->find(id);
    return it == (*l)->end() ? 0 : it->second->process.pid();
  }

  TempDir tmp;
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  std::shared_ptr<ProjectRegistry> registry = std::make_shared<ProjectRegistry>();
  std::shared_ptr<LspState> lsp = std::make_shared<LspState>();
  lsp::ServerSearch fake_search{{fake_path("fake_lsp_server.py")}, false};
  AppHandle app;

 private:
  EventSink sink_;
};

}  // namespace vorn::test
